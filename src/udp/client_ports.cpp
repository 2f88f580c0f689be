/*
 * Keeps two records of client socket addresses: which local addresses are open now, and which
 * local and target pairs closed too recently to be used again. hold() counts an address as open
 * and returns a ClientPort; when that is reset, destroyed or told its last use, it calls rest(),
 * which moves the pair from the first record to the second. Expired rests are dropped lazily, by
 * the calls that read or add them, so no timer runs.
 */
#include "udp/client_ports.h"

#include <algorithm>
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

// The source is left with a null ports_, so its destructor does not rest a port that now belongs
// to the new object.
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
  restFrom(std::chrono::steady_clock::now());
}

void ClientPort::restFrom(std::chrono::steady_clock::time_point lastUse) {
  // ports_ is cleared before the call, so a later reset or the destructor does nothing and each
  // hold is undone once.
  if (ports_ != nullptr) std::exchange(ports_, nullptr)->rest({local_, target_}, lastUse);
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
  // A new key starts at zero. The returned port keeps a plain pointer to this object, which must
  // outlive it.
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
  const auto found = restsUntil_.find(pair);
  // Expiry stops at the first record still resting, so a finished one may sit behind it: with ends
  // at 10 and then 8, the second is still stored at 9 and only this comparison rejects it.
  return found != restsUntil_.end() && now < found->second;
}

size_t ClientPorts::restingCount() {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  expireLocked(now, 0);
  size_t count = 0;
  for (const auto& [pair, until] : restsUntil_) count += now < until ? 1 : 0;
  return count;
}

// The port is no longer ours from here on, though the socket closes just
// after: a datagram it sent still on its way forwards one more hop at most.
void ClientPorts::rest(const Pair& pair, Clock::time_point lastUse) {
  std::lock_guard lock(mutex_);
  if (const auto found = open_.find(pair.local); found != open_.end() && --found->second == 0)
    open_.erase(found);
  const Clock::time_point now = Clock::now();
  const Clock::time_point until = lastUse + rest_;
  // With a rest of 4 s, a last use 1 s ago leaves 3 s, and one 5 s ago leaves nothing to record.
  if (mostResting_ == 0 || until <= now) return;
  // Room for one keeps the queue within its bound after the push: at a bound of 2 with 2 queued,
  // one goes first.
  expireLocked(now, 1);
  closed_.push_back(Closed{pair, until});
  Clock::time_point& latest = restsUntil_[pair];
  latest = std::max(latest, until);
}

void ClientPorts::expireLocked(Clock::time_point now, size_t room) {
  while (!closed_.empty() &&
         (closed_.front().until <= now || closed_.size() + room > mostResting_)) {
    // A pair closed again later keeps its later rest.
    if (const auto found = restsUntil_.find(closed_.front().pair);
        found != restsUntil_.end() && found->second == closed_.front().until)
      restsUntil_.erase(found);
    closed_.pop_front();
  }
}

}  // namespace vantrel::udp
