#include "console/console.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel::console {

namespace {

[[noreturn]] void dieOfBrokenPipe() {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGPIPE);
  ::_exit(128 + SIGPIPE);
}

void writeWhole(int fd, std::string_view bytes) {
  // One write carries the whole line; the loop only finishes what a signal
  // or a full pipe cut short.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) dieOfBrokenPipe();
      return;  // nowhere left to report it
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A write there never waits for a reader.
bool neverBlocks(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  return S_ISCHR(st.st_mode) && st.st_rdev == ::makedev(1, 3);  // /dev/null
}

// Standard output's queue and the thread that writes it.
class OutQueue {
 public:
  static OutQueue& process() {
    // Never destroyed: the process ends by _exit while the thread may
    // still wait for lines.
    static OutQueue* queue = new OutQueue();
    return *queue;
  }

  void push(std::string_view bytes) {
    if (direct_) {
      writeWhole(kFd, bytes);
      return;
    }
    std::unique_lock lock(mutex_);
    if (!startLocked()) {
      // No thread to write for us: the caller writes, as it waits anyway.
      lock.unlock();
      writeWhole(kFd, bytes);
      return;
    }
    lines_.emplace_back(bytes);
    waiting_ += bytes.size();
    if (writerSleeps_) {
      writerSleeps_ = false;
      lock.unlock();
      work_.notify_one();
    }
  }

  bool hasRoom() {
    if (direct_) return true;
    std::lock_guard lock(mutex_);
    return waiting_ < kRoomBytes;
  }

  bool wakeWhenRoom(std::function<void()> wake) {
    if (direct_) return false;
    std::lock_guard lock(mutex_);
    if (waiting_ < kRoomBytes) return false;
    roomWaiters_.push_back(std::move(wake));
    return true;
  }

  void waitForRoom() {
    if (direct_) return;
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return waiting_ < kRoomBytes; });
  }

  void flush() {
    if (direct_) return;
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return lines_.empty() && !writing_; });
  }

 private:
  static constexpr int kFd = static_cast<int>(Stream::out);

  OutQueue() : direct_(neverBlocks(kFd)) {}

  // The writer starts with the first line, so that a process that prints
  // nothing (or only before it relaunches itself) has no thread for it.
  // Whether the writer runs; a process out of threads tries again with its
  // next line.
  bool startLocked() {
    if (started_) return true;
    // The writer takes no signal: the exit signals are the main thread's.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started_;
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "console");
    std::unique_lock lock(mutex_);
    for (;;) {
      while (lines_.empty()) {
        writerSleeps_ = true;
        work_.wait(lock);
      }
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      writing_ = true;
      lock.unlock();
      writeWhole(kFd, line);
      lock.lock();
      writing_ = false;
      waiting_ -= line.size();
      if (waiting_ >= kRoomBytes && !lines_.empty()) continue;
      std::vector<std::function<void()>> woken = std::exchange(roomWaiters_, {});
      room_.notify_all();
      if (woken.empty()) continue;
      lock.unlock();
      for (auto& wake : woken) wake();
      lock.lock();
    }
  }

  const bool direct_;
  // Guards everything below; held for a push or a pop, never across a
  // write, so a task that queues a line never waits for the console.
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;  // room again, or everything written
  std::deque<std::string> lines_;
  size_t waiting_ = 0;  // bytes of lines_ and of the line being written
  bool writing_ = false;
  bool writerSleeps_ = false;
  bool started_ = false;
  std::vector<std::function<void()>> roomWaiters_;
};

}  // namespace

void write(Stream stream, std::string_view bytes) {
  if (stream == Stream::out)
    OutQueue::process().push(bytes);
  else
    writeWhole(static_cast<int>(stream), bytes);
}

bool hasRoom() {
  return OutQueue::process().hasRoom();
}

bool wakeWhenRoom(std::function<void()> wake) {
  return OutQueue::process().wakeWhenRoom(std::move(wake));
}

void waitForRoom() {
  OutQueue::process().waitForRoom();
}

void flush() {
  OutQueue::process().flush();
}

}  // namespace vantrel::console
