#include "udp/client_ports.h"

#include <functional>
#include <mutex>
#include <utility>

namespace vantrel::udp {

using asio::ip::udp;

udp::endpoint clientKeyOf(const udp::endpoint& address) {
  const auto& host = address.address();
  if (host.is_v6() && host.to_v6().is_v4_mapped())
    return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, host.to_v6()),
                         address.port());
  return address;
}

ClientPort::ClientPort(ClientPort&& other) noexcept
    : ports_(std::exchange(other.ports_, nullptr)), local_(other.local_), target_(other.target_) {}

ClientPort& ClientPort::operator=(ClientPort&& other) noexcept {
  if (this != &other) {
    reset();
    ports_ = std::exchange(other.ports_, nullptr);
    local_ = other.local_;
    target_ = other.target_;
  }
  return *this;
}

void ClientPort::reset() {
  if (ports_ != nullptr) std::exchange(ports_, nullptr)->rest({local_, target_});
}

size_t ClientPorts::PairHash::operator()(const Pair& pair) const {
  const size_t local = std::hash<udp::endpoint>()(pair.local);
  return local ^
         (std::hash<udp::endpoint>()(pair.target) + 0x9e3779b9 + (local << 6) + (local >> 2));
}

ClientPorts::ClientPorts(size_t mostResting, Clock::duration rest)
    : mostResting_(mostResting), rest_(rest) {}

ClientPort ClientPorts::hold(const udp::endpoint& local, const udp::endpoint& target) {
  const udp::endpoint key = clientKeyOf(local);
  std::lock_guard lock(mutex_);
  ++open_[key];
  return ClientPort(this, key, clientKeyOf(target));
}

bool ClientPorts::own(const udp::endpoint& sender) {
  const udp::endpoint key = clientKeyOf(sender);
  std::lock_guard lock(mutex_);
  return open_.contains(key);
}

bool ClientPorts::resting(const udp::endpoint& local, const udp::endpoint& target,
                          Clock::time_point now) {
  const Pair pair{clientKeyOf(local), clientKeyOf(target)};
  std::lock_guard lock(mutex_);
  expireLocked(now, 0);
  return lastClose_.contains(pair);
}

size_t ClientPorts::restingCount() {
  std::lock_guard lock(mutex_);
  expireLocked(Clock::now(), 0);
  return lastClose_.size();
}

// The port is no longer ours from here on, though the socket closes just
// after: a datagram it sent still on its way forwards one more hop at most.
void ClientPorts::rest(const Pair& pair) {
  std::lock_guard lock(mutex_);
  if (const auto found = open_.find(pair.local); found != open_.end() && --found->second == 0)
    open_.erase(found);
  if (mostResting_ == 0) return;
  // Taken under the lock, so the records stay in the order of their times.
  const Clock::time_point now = Clock::now();
  expireLocked(now, 1);
  closed_.push_back(Closed{pair, now});
  lastClose_[pair] = now;
}

void ClientPorts::expireLocked(Clock::time_point now, size_t room) {
  while (!closed_.empty() &&
         (closed_.front().at + rest_ <= now || closed_.size() + room > mostResting_)) {
    // A pair closed again later keeps its later record.
    if (const auto found = lastClose_.find(closed_.front().pair);
        found != lastClose_.end() && found->second == closed_.front().at)
      lastClose_.erase(found);
    closed_.pop_front();
  }
}

}  // namespace vantrel::udp
