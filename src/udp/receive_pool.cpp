#include "udp/receive_pool.h"

#include "runtime/event_loops.h"
#include "sys/exit_signals.h"
#include "sys/heap_trim.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vantrel::udp {

namespace {

// A burst of new clients leaves a heap worth trimming once it has ended,
// and how long after its last datagram: each step of an exchange waits at
// most its deadline (2 s).
constexpr size_t kTrimBurst = 1024;
constexpr std::chrono::seconds kTrimQuiet{3};

}  // namespace

ReceivePool& ReceivePool::process() {
  // Never destroyed: its threads run until the process ends by _exit.
  static ReceivePool* pool =
      new ReceivePool(std::max<size_t>(kWaitersPerSource, runtime::usableCores()));
  return *pool;
}

ReceivePool::ReceivePool(size_t mostThreads)
    : mostThreads_(std::max<size_t>(1, mostThreads)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_.valid() || !stop_.valid()) return;
  epoll_event event{};
  event.events = EPOLLIN;  // level-triggered: it wakes every waiter in turn
  event.data.ptr = nullptr;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &event) != 0) epoll_.reset();
}

ReceivePool::~ReceivePool() {
  const uint64_t one = 1;
  if (stop_.valid()) (void)!::write(stop_.get(), &one, sizeof one);
  for (auto& thread : threads_) thread.join();
}

std::error_code ReceivePool::add(const std::shared_ptr<ReceiveSource>& source, int fd) {
  if (!epoll_.valid()) return {EMFILE, std::system_category()};
  std::lock_guard lock(mutex_);
  source->fd_ = fd;
  if (auto ec = growTo(std::min(mostThreads_, kWaitersPerSource * (sources_.size() + 1))))
    return ec;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = source.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
    return {errno, std::system_category()};
  sources_.push_back(source);
  return {};
}

// Called with mutex_ held. A thread that cannot be started leaves the pool
// with fewer: the sources share those that run.
std::error_code ReceivePool::growTo(size_t wanted) {
  sys::ExitSignalsBlocked blocked;
  while (threads_.size() < wanted) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error& e) {
      if (threads_.empty()) return e.code();
      return {};
    }
  }
  return {};
}

void ReceivePool::remove(ReceiveSource& source) {
  source.removed_.store(true, std::memory_order_seq_cst);
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, source.fd_, nullptr);
}

bool ReceivePool::left(const ReceiveSource& source) {
  return source.inside_.load(std::memory_order_seq_cst) == 0;
}

size_t ReceivePool::threads() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ReceivePool::run() {
  // Named, so that an operator (and a test) can tell them from the loops.
  ::pthread_setname_np(::pthread_self(), "udp-receive");
  DatagramReceiver receiver;
  sys::HeapTrimAfterBurst heapTrim{kTrimBurst, kTrimQuiet};
  constexpr int kIdleMs = static_cast<int>(std::chrono::milliseconds(kIdleWake).count());
  for (;;) {
    // One event a wait: the next ready socket goes to the next waiter, not
    // to a thread still busy with this one.
    epoll_event event{};
    const int n = ::epoll_wait(epoll_.get(), &event, 1, kIdleMs);
    if (n <= 0) {
      if (n == 0) heapTrim.onIdle(std::chrono::steady_clock::now());
      continue;
    }
    auto* source = static_cast<ReceiveSource*>(event.data.ptr);
    if (source == nullptr) return;  // the pool goes
    source->inside_.fetch_add(1, std::memory_order_seq_cst);
    if (source->removed_.load(std::memory_order_seq_cst)) {
      source->inside_.fetch_sub(1, std::memory_order_seq_cst);
      continue;
    }
    const auto drained = source->drain(receiver);
    if (drained.datagrams != 0) heapTrim.noteWork(std::chrono::steady_clock::now());
    if (drained.more) {
      // Behind the other sockets that are ready: the set reports this one
      // again, since it still has datagrams.
      epoll_event again{};
      again.events = EPOLLIN | EPOLLET;
      again.data.ptr = source;
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, source->fd_, &again);
    }
    source->inside_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

}  // namespace vantrel::udp
