#pragma once
// Waits of the loop as Asio asynchronous operations, for code written as
// asio::awaitable: the completion handler is kept in an operation of the
// loop's, run on the loop with the outcome of the wait, and a cancellation
// slot bound to the handler ends the wait early with operation_aborted.

#include "runtime/event_loop.h"
#include "runtime/operation.h"
#include "runtime/registration.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>

#include <system_error>
#include <utility>

namespace vantrel::runtime {

// Where a parked operation waits, so that a cancellation can take it out.
struct WaitPlace {
  void* owner = nullptr;
  void (*cancel)(void* owner, Operation* op) = nullptr;
};

template <typename Handler>
class HandlerOperation final : public Operation {
 public:
  HandlerOperation(Handler handler, WaitPlace place)
      : Operation(&run, &drop), handler_(std::move(handler)), place_(place) {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.template emplace<Cancel>(this);
  }

 private:
  struct Cancel {
    // A constructor of its own: the slot makes it with parentheses, which
    // clang 14 does not take for an aggregate.
    explicit Cancel(HandlerOperation* o) : op(o) {}
    HandlerOperation* op;
    void operator()(asio::cancellation_type type) const {
      if (type != asio::cancellation_type::none) op->place_.cancel(op->place_.owner, op);
    }
  };

  static void run(Operation* self, std::error_code ec) {
    auto* op = static_cast<HandlerOperation*>(self);
    auto slot = asio::get_associated_cancellation_slot(op->handler_);
    if (slot.is_connected()) slot.clear();
    Handler handler = std::move(op->handler_);
    delete op;
    std::move(handler)(ec);
  }
  static void drop(Operation* self) {
    auto* op = static_cast<HandlerOperation*>(self);
    auto slot = asio::get_associated_cancellation_slot(op->handler_);
    if (slot.is_connected()) slot.clear();
    delete op;
  }

  Handler handler_;
  WaitPlace place_;
};

inline void cancelOnRegistration(void* owner, Operation* op) {
  static_cast<Registration*>(owner)->cancel(op);
}

// Waits for the next event of the direction after the caller found nothing
// to do there; gives the error of the wait (operation_aborted once closed
// or cancelled, or the failure to register the descriptor). With
// remembered, readiness that an event reported before is not forgotten:
// the wait ends in this turn, for a caller that stopped short of finding
// nothing.
template <typename Token>
auto asyncWait(Registration& registration, Direction direction, Token&& token,
               bool remembered = false) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&registration, direction, remembered](auto handler) {
        using Op = HandlerOperation<std::decay_t<decltype(handler)>>;
        auto* op = new Op(std::move(handler), {&registration, &cancelOnRegistration});
        const auto ec =
            remembered ? registration.waitReady(direction, op) : registration.wait(direction, op);
        if (ec) registration.loop().runThisTurn(op, ec);
      },
      token);
}

inline void cannotCancel(void*, Operation*) {}

// Gives the loop back for one turn (see EventLoop::yieldTurn).
template <typename Token>
auto asyncNextTurn(EventLoop& loop, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&loop](auto handler) {
        using Op = HandlerOperation<std::decay_t<decltype(handler)>>;
        loop.yieldTurn(new Op(std::move(handler), {nullptr, &cannotCancel}));
      },
      token);
}

}  // namespace vantrel::runtime
