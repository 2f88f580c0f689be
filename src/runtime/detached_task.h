#pragma once
// A lean coroutine for long-lived tasks that wait on sockets most of their
// life: it starts at once, destroys itself at its end, and is resumed
// straight from the loop when the readiness it waits for comes. An idle one
// costs its frame and one parked operation, nothing more.
//
// Everything else runs as asio::awaitable. This second style stays for the
// two copy tasks of every relay only: an awaitable task also keeps the
// thread and the stack of frames Asio resumes it through, and at tens of
// thousands of idle relays that overhead is most of a relay's memory.

#include "runtime/event_loop.h"
#include "runtime/operation.h"
#include "runtime/registration.h"
#include "runtime/spawn.h"

#include <coroutine>
#include <exception>
#include <system_error>

namespace vantrel::runtime {

struct DetachedTask {
  struct promise_type {
    DetachedTask get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { reportEscapedException(std::current_exception()); }
  };
};

// A coroutine parked in the loop, resumed with the outcome of its wait.
class ResumeOperation : public Operation {
 public:
  ResumeOperation() : Operation(&resume, nullptr) {}

 protected:
  std::coroutine_handle<> task_;
  std::error_code error_;

 private:
  static void resume(Operation* self, std::error_code ec) {
    auto* op = static_cast<ResumeOperation*>(self);
    op->error_ = ec;
    op->task_.resume();
  }
};

// co_await readiness(registration, direction), after the caller found
// nothing to do there: waits for the next event of that direction without a
// system call; gives the error of the wait. The task resumes on the loop.
// With remembered, readiness that an event reported before is not
// forgotten: for a caller that stopped short of finding nothing.
class ReadinessAwaiter : public ResumeOperation {
 public:
  ReadinessAwaiter(Registration& registration, Direction direction, bool remembered)
      : registration_(registration), direction_(direction), remembered_(remembered) {}

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> task) {
    task_ = task;
    error_ = remembered_ ? registration_.waitReady(direction_, this)
                         : registration_.wait(direction_, this);
    return !error_;  // not parked: goes on at once with the failure
  }
  std::error_code await_resume() const noexcept { return error_; }

 private:
  Registration& registration_;
  Direction direction_;
  bool remembered_;
};

inline ReadinessAwaiter readiness(Registration& registration, Direction direction,
                                  bool remembered = false) {
  return ReadinessAwaiter(registration, direction, remembered);
}

// co_await nextTurn(loop): gives the loop back and resumes once the work
// that became ready meanwhile has run, the other tasks' wake-ups among it.
class NextTurnAwaiter : public ResumeOperation {
 public:
  explicit NextTurnAwaiter(EventLoop& loop) : loop_(loop) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> task) {
    task_ = task;
    loop_.yieldTurn(this);
  }
  void await_resume() const noexcept {}

 private:
  EventLoop& loop_;
};

inline NextTurnAwaiter nextTurn(EventLoop& loop) {
  return NextTurnAwaiter(loop);
}

}  // namespace vantrel::runtime
