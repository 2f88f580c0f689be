#pragma once
// Waiting for room on the console without blocking the loop: the task
// parks, and the console's thread posts it back to its loop once the lines
// waiting leave room. With room now, nothing parks.

#include "console/console.h"
#include "runtime/async_op.h"
#include "runtime/event_loop.h"

#include <asio/async_result.hpp>

#include <system_error>
#include <utility>

namespace vantrel::runtime {

// co_await asyncConsoleRoom(loop, use_awaitable); completes on the loop.
template <typename Token>
auto asyncConsoleRoom(EventLoop& loop, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&loop](auto handler) {
        using Op = HandlerOperation<std::decay_t<decltype(handler)>>;
        auto* op = new Op(std::move(handler), {nullptr, &cannotCancel});
        if (!console::wakeWhenRoom([loop = &loop, op] { loop->postOperation(op); })) loop.runThisTurn(op);
      },
      token);
}

}  // namespace vantrel::runtime
