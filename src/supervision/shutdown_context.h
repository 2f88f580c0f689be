#pragma once
// The shutdown context in its two sides: the token that forwarders observe
// (ctx) and the cancel that the shutdown sequence calls once.

#include "runtime/event.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace vantrel::supervision {

class ShutdownToken {
 public:
  explicit ShutdownToken(std::shared_ptr<runtime::Event> event) : event_(std::move(event)) {}
  bool cancelled() const { return event_->isSet(); }
  // The done notification.
  asio::awaitable<void> done() const { return event_->wait(); }

 private:
  std::shared_ptr<runtime::Event> event_;
};

class ShutdownCancel {
 public:
  explicit ShutdownCancel(std::shared_ptr<runtime::Event> event) : event_(std::move(event)) {}
  void operator()() const { event_->set(); }

 private:
  std::shared_ptr<runtime::Event> event_;
};

struct ShutdownContext {
  ShutdownToken ctx;
  ShutdownCancel cancel;
};

ShutdownContext makeShutdownContext();

}  // namespace vantrel::supervision
