#include "udp/reply_waits.h"

namespace vantrel::udp {

ReplyWait::~ReplyWait() {
  if (waits_ == nullptr) return;
  client_->fetch_sub(1, std::memory_order_relaxed);
  waits_->waiting_.fetch_sub(1, std::memory_order_relaxed);
}

ReplyWaits& ReplyWaits::process() {
  static ReplyWaits waits(kMostHeld, kMostHeldPerClient);
  return waits;
}

// Taken first and given back when over, so that racing takers never pass
// either bound together.
std::optional<ReplyWait> ReplyWaits::take(std::atomic<uint32_t>& client) {
  if (client.fetch_add(1, std::memory_order_relaxed) >= mostPerClient_) {
    client.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (waiting_.fetch_add(1, std::memory_order_relaxed) >= most_) {
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    client.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return ReplyWait(this, &client);
}

}  // namespace vantrel::udp
