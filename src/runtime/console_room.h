#pragma once
// Waiting for room on the console without blocking the loop: the task
// parks, and the console's thread posts it back to its loop once the lines
// waiting leave room. With room now, nothing parks.

#include "console/console.h"
#include "runtime/async_op.h"
#include "runtime/detached_task.h"
#include "runtime/event_loop.h"

#include <asio/async_result.hpp>

#include <coroutine>
#include <system_error>
#include <utility>

namespace vantrel::runtime {

// co_await consoleRoom(loop), for a DetachedTask.
class ConsoleRoomAwaiter : public ResumeOperation {
 public:
  explicit ConsoleRoomAwaiter(EventLoop& loop) : loop_(loop) {}

  bool await_ready() const { return console::hasRoom(); }
  bool await_suspend(std::coroutine_handle<> task) {
    task_ = task;
    return console::wakeWhenRoom([loop = &loop_, op = this] { loop->postOperation(op); });
  }
  void await_resume() const noexcept {}

 private:
  EventLoop& loop_;
};

inline ConsoleRoomAwaiter consoleRoom(EventLoop& loop) {
  return ConsoleRoomAwaiter(loop);
}

// The same for code written as asio::awaitable; completes on the loop.
template <typename Token>
auto asyncConsoleRoom(EventLoop& loop, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&loop](auto handler) {
        using Op = HandlerOperation<std::decay_t<decltype(handler)>>;
        auto* op = new Op(std::move(handler), {nullptr, &cannotCancel});
        if (!console::wakeWhenRoom([loop = &loop, op] { loop->postOperation(op); })) loop.ready(op);
      },
      token);
}

}  // namespace vantrel::runtime
