#pragma once
// A lean coroutine for long-lived tasks that wait on sockets most of their
// life: it starts at once, destroys itself at its end, and is resumed
// straight from the completion handler of the operation it waits for. An
// idle one costs its frame and one pending operation, nothing more.
//
// Everything else runs as asio::awaitable. This second style stays for the
// two copy tasks of every relay only: an awaitable task also keeps the
// thread and the stack of frames Asio resumes it through, and at tens of
// thousands of idle relays that overhead is most of a relay's memory.

#include "runtime/event_loop.h"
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

// co_await nextStep(loop, socket, step): waits until the socket is ready
// for reading or writing, or, for Step::turn, gives the loop back and
// resumes once the work that became ready meanwhile has run (the other
// tasks' wake-ups among it). Gives the error of a readiness wait. One
// awaiter for every kind of wait, so that a task's frame holds one. The
// task resumes on the socket's loop, which is loop.
enum class Step { read, write, turn };

template <typename Socket>
class StepAwaiter {
 public:
  StepAwaiter(EventLoop& loop, Socket& socket, Step step)
      : loop_(loop), socket_(socket), step_(step) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> task) {
    if (step_ == Step::turn) {
      loop_.yieldTurn(task);
      return;
    }
    socket_.async_wait(step_ == Step::read ? Socket::wait_read : Socket::wait_write,
                       [this, task](std::error_code ec) {
                         error_ = ec;
                         task.resume();
                       });
  }
  std::error_code await_resume() const noexcept { return error_; }

 private:
  EventLoop& loop_;
  Socket& socket_;
  Step step_;
  std::error_code error_;
};

template <typename Socket>
StepAwaiter<Socket> nextStep(EventLoop& loop, Socket& socket, Step step) {
  return StepAwaiter<Socket>(loop, socket, step);
}

}  // namespace vantrel::runtime
