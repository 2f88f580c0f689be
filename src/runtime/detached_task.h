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

// co_await readiness(socket, wait_type): waits until the socket is ready
// for reading or writing; gives the error of the wait. The task resumes on
// the socket's own loop.
template <typename Socket>
class ReadinessAwaiter {
 public:
  ReadinessAwaiter(Socket& socket, typename Socket::wait_type type)
      : socket_(socket), type_(type) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> task) {
    socket_.async_wait(type_, [this, task](std::error_code ec) {
      error_ = ec;
      task.resume();
    });
  }
  std::error_code await_resume() const noexcept { return error_; }

 private:
  Socket& socket_;
  typename Socket::wait_type type_;
  std::error_code error_;
};

template <typename Socket>
ReadinessAwaiter<Socket> readiness(Socket& socket, typename Socket::wait_type type) {
  return ReadinessAwaiter<Socket>(socket, type);
}

// co_await nextTurn(loop): gives the loop back and resumes once the work
// that became ready meanwhile has run, the other tasks' wake-ups among it.
class NextTurnAwaiter {
 public:
  explicit NextTurnAwaiter(EventLoop& loop) : loop_(loop) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> task) { loop_.yieldTurn(task); }
  void await_resume() const noexcept {}

 private:
  EventLoop& loop_;
};

inline NextTurnAwaiter nextTurn(EventLoop& loop) {
  return NextTurnAwaiter(loop);
}

}  // namespace vantrel::runtime
