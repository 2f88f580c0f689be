#include "runtime/registration.h"

#include <sys/epoll.h>
#include <asio/error.hpp>

namespace vantrel::runtime {

Registration::Registration(EventLoop& loop, sys::UniqueFd fd, Mode mode, Writes writes)
    : loop_(&loop), fd_(std::move(fd)), mode_(mode), writes_(writes) {}

namespace {

constexpr uint32_t kReads = EPOLLIN | EPOLLRDHUP | EPOLLET;

}  // namespace

std::error_code Registration::start() {
  if (started_) return {};
  if (!fd_.valid()) return std::make_error_code(std::errc::bad_file_descriptor);
  // A listener's entry may not carry EPOLLRDHUP beside EPOLLEXCLUSIVE.
  const bool writes = mode_ != Mode::exclusive && writes_ == Writes::watched;
  const uint32_t events = mode_ == Mode::exclusive ? EPOLLIN | EPOLLET | EPOLLEXCLUSIVE
                                                   : kReads | (writes ? EPOLLOUT : 0u);
  if (const auto ec = loop_->watch(fd_.get(), events, this)) return ec;
  started_ = true;
  writesWatched_ = writes;
  return {};
}

// The set is asked for the room too; a socket that has room now is
// reported by the change itself, so no edge is lost.
std::error_code Registration::watchWrites() {
  if (writesWatched_) return {};
  if (const auto ec = loop_->rewatch(fd_.get(), kReads | EPOLLOUT, this)) return ec;
  writesWatched_ = true;
  return {};
}

std::error_code Registration::requeue() {
  if (!started_) return start();
  loop_->unwatch(fd_.get());
  started_ = false;
  return start();
}

void Registration::abortWaiters() {
  for (auto& list : waiters_)
    while (Operation* op = list.popFront()) loop_->runThisTurn(op, asio::error::operation_aborted);
}

sys::UniqueFd Registration::release() {
  if (started_) {
    // Whoever gets the descriptor may keep it open: it must leave the set
    // now, not at its last close.
    loop_->unwatch(fd_.get());
    started_ = false;
  }
  abortWaiters();
  return std::move(fd_);
}

void Registration::close() {
  if (!fd_.valid()) {
    abortWaiters();
    return;
  }
  // A descriptor of this loop's alone leaves the set by the close below.
  if (started_ && mode_ != Mode::own) loop_->unwatch(fd_.get());
  started_ = false;
  fd_.reset();
  abortWaiters();
}

std::error_code Registration::wait(Direction direction, Operation* op) {
  if (const auto ec = start()) return ec;
  if (direction == Direction::write)
    if (const auto ec = watchWrites()) return ec;
  if (ended_[index(direction)]) {
    loop_->runThisTurn(op);
    return {};
  }
  ready_[index(direction)] = false;
  waiters_[index(direction)].pushBack(op);
  return {};
}

std::error_code Registration::waitReady(Direction direction, Operation* op) {
  if (const auto ec = start()) return ec;
  if (direction == Direction::write)
    if (const auto ec = watchWrites()) return ec;
  if (ready_[index(direction)] || ended_[index(direction)]) {
    loop_->runThisTurn(op);
    return {};
  }
  waiters_[index(direction)].pushBack(op);
  return {};
}

void Registration::cancel(Operation* op) {
  for (auto& list : waiters_) {
    if (list.contains(op)) {
      list.remove(op);
      loop_->runThisTurn(op, asio::error::operation_aborted);
      return;
    }
  }
}

void Registration::wakeOne(Direction direction) {
  if (Operation* op = waiters_[index(direction)].popFront()) loop_->runThisTurn(op);
}

void Registration::onEvents(uint32_t events) {
  // A reset or an error makes both directions ready: the next call there
  // reports it.
  // An error alone passes (a datagram socket's ICMP error is read once); a
  // hang-up, or the peer's end of stream, stays.
  const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
  if ((events & (EPOLLHUP | EPOLLRDHUP)) != 0) ended_[index(Direction::read)] = true;
  if ((events & EPOLLHUP) != 0) ended_[index(Direction::write)] = true;
  if (failed || (events & (EPOLLIN | EPOLLRDHUP)) != 0) {
    ready_[index(Direction::read)] = true;
    wakeOne(Direction::read);
  }
  if (failed || (events & EPOLLOUT) != 0) {
    ready_[index(Direction::write)] = true;
    while (Operation* op = waiters_[index(Direction::write)].popFront()) loop_->runThisTurn(op);
  }
}

}  // namespace vantrel::runtime
