#include "runtime/event_loop.h"

#include "runtime/registration.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace vantrel::runtime {

namespace {

// The busy share is measured over windows of at least this long and
// halved, towards the new window's share, at the end of each: a relay
// that keeps its loop busy shows within a few windows, and the share of
// one that has gone fades as fast. A window is closed at the end of a
// wait, so a loop asleep closes none: readers halve its share for each
// window it has slept.
constexpr Clock::duration kBusyWindow = std::chrono::milliseconds(4);

}  // namespace

EventLoop::EventLoop(size_t index, net::ResolverPool& resolver)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      index_(index),
      resolver_(resolver) {
  if (!opened()) return;
  // Edge-triggered and never read: each write is an edge of its own, and
  // the counter cannot come near its limit of 2^64 writes.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = nullptr;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) wake_.reset();
}

EventLoop::~EventLoop() {
  takePosted();
  while (Operation* op = ready_.popFront()) op->discard();
  while (Operation* op = yielded_.popFront()) op->discard();
}

void EventLoop::postOperation(Operation* op) {
  if (inLoop()) {
    ready_.pushBack(op);
    return;
  }
  {
    std::lock_guard lock(postedMutex_);
    posted_.pushBack(op);
  }
  hasPosted_.store(true, std::memory_order_seq_cst);
  if (sleeping_.exchange(false, std::memory_order_seq_cst)) wakeUp();
}

void EventLoop::wakeUp() {
  const uint64_t one = 1;
  // A full counter (never in practice) or a closed descriptor leaves the
  // loop to its next timer; nothing else can fail here.
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void EventLoop::runThisTurn(Operation* op, std::error_code ec) {
  op->result = ec;
  ready_.pushBack(op);
}

void EventLoop::yieldTurn(Operation* op) {
  assertInLoop();
  op->result = {};
  yielded_.pushBack(op);
}

void EventLoop::stop() {
  stopping_.store(true, std::memory_order_seq_cst);
  if (!inLoop() && sleeping_.exchange(false, std::memory_order_seq_cst)) wakeUp();
}

void EventLoop::run() {
  const auto previous = runner_.exchange(std::this_thread::get_id());
  while (!stopping_.load(std::memory_order_acquire)) turn(true);
  stopping_.store(false, std::memory_order_relaxed);
  runner_.store(previous);
}

std::error_code EventLoop::watch(int fd, uint32_t events, Registration* registration) {
  assertInLoop();
  epoll_event event{};
  event.events = events;
  event.data.ptr = registration;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
    return {errno, std::system_category()};
  return {};
}

std::error_code EventLoop::rewatch(int fd, uint32_t events, Registration* registration) {
  assertInLoop();
  epoll_event event{};
  event.events = events;
  event.data.ptr = registration;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) != 0)
    return {errno, std::system_category()};
  return {};
}

std::error_code EventLoop::unwatch(int fd) {
  assertInLoop();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr) != 0)
    return {errno, std::system_category()};
  return {};
}

void EventLoop::arm(TimerEntry* entry) {
  assertInLoop();
  if (entry->queued()) timers_.remove(entry);
  timers_.push(entry);
}

void EventLoop::disarm(TimerEntry* entry) {
  if (entry->queued()) timers_.remove(entry);
}

int EventLoop::timeoutMs(bool mayBlock, Clock::time_point latest) {
  if (!mayBlock || !ready_.empty() || !yielded_.empty()) return 0;
  Clock::time_point until = latest;
  if (!timers_.empty() && timers_.top()->when < until) until = timers_.top()->when;
  if (until == Clock::time_point::max()) return -1;
  const auto now = Clock::now();
  if (until <= now) return 0;
  // Rounded up: a wait that ends before its timer is due would only spin
  // for the rest of the millisecond.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                              : static_cast<int>(ms);
}

void EventLoop::turn(bool mayBlock, Clock::time_point latest) {
  int timeout = timeoutMs(mayBlock, latest);
  if (timeout != 0) {
    sleeping_.store(true, std::memory_order_seq_cst);
    if (hasPosted_.load(std::memory_order_seq_cst) || stopping_.load(std::memory_order_seq_cst))
      timeout = 0;
  }
  Clock::time_point slept{};
  if (timeout != 0) {
    slept = Clock::now();
    asleepSince_.store(slept.time_since_epoch().count(), std::memory_order_relaxed);
  }
  const int n =
      ::epoll_wait(epoll_.get(), events_.data(), static_cast<int>(events_.size()), timeout);
  const Clock::time_point woke = Clock::now();
  if (timeout != 0) {
    sleeping_.store(false, std::memory_order_seq_cst);
    asleepSince_.store(0, std::memory_order_relaxed);
  }
  measureBusy(timeout != 0 ? slept : woke, woke);
  if (n > 0) dispatch(std::span<const epoll_event>(events_.data(), static_cast<size_t>(n)));
  expireTimers();
  takePosted();
  if (Operation* op = yielded_.popFront()) ready_.pushBack(op);
  runReady();
}

// slept is when the wait began if it could block, else woke: a wait that
// returns at once is part of the work.
void EventLoop::measureBusy(Clock::time_point slept, Clock::time_point woke) {
  if (woke_ == Clock::time_point{}) {
    woke_ = windowStart_ = woke;
    return;
  }
  windowBusy_ += slept - woke_;
  woke_ = woke;
  const Clock::duration window = woke - windowStart_;
  if (window < kBusyWindow) return;
  const auto share = static_cast<uint32_t>(windowBusy_ * kBusyScale / window);
  // A window as long as several is news enough to stand alone.
  const uint32_t last = busyShare_.load(std::memory_order_relaxed);
  busyShare_.store(window >= 4 * kBusyWindow ? share : (last + share) / 2,
                   std::memory_order_relaxed);
  windowStart_ = woke;
  windowBusy_ = {};
}

uint32_t EventLoop::busyShare(Clock::time_point now) const {
  const uint32_t share = busyShare_.load(std::memory_order_relaxed);
  const Clock::rep since = asleepSince_.load(std::memory_order_relaxed);
  if (since == 0) return share;
  const Clock::duration asleep = now.time_since_epoch() - Clock::duration(since);
  if (asleep < kBusyWindow) return share;
  const auto windows = asleep / kBusyWindow;
  return windows >= 32 ? 0 : share >> windows;
}

void EventLoop::dispatch(std::span<const epoll_event> events) {
  // Only marks and queues: nothing runs while the batch is walked, so no
  // registration of the batch can go away under it.
  for (const epoll_event& event : events) {
    auto* registration = static_cast<Registration*>(event.data.ptr);
    if (registration != nullptr) registration->onEvents(event.events);
  }
}

void EventLoop::expireTimers() {
  if (timers_.empty()) return;
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.top()->when <= now) {
    TimerEntry* entry = timers_.top();
    timers_.remove(entry);
    entry->fire(entry);
  }
}

void EventLoop::takePosted() {
  if (!hasPosted_.exchange(false, std::memory_order_seq_cst)) return;
  std::lock_guard lock(postedMutex_);
  ready_.splice(posted_);
}

void EventLoop::runReady() {
  // What becomes ready while the queue runs waits for the next turn, after
  // the next look for I/O: a task that keeps posting to itself cannot
  // starve the sockets.
  OperationList now;
  now.splice(ready_);
  while (Operation* op = now.popFront()) op->complete(op->result);
}

EventLoop& loopOf(const asio::any_io_executor& executor) {
  const auto* ours = executor.target<LoopExecutor>();
  assert(ours != nullptr);
  return ours->loop();
}

}  // namespace vantrel::runtime
