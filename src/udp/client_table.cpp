#include "udp/client_table.h"

#include <sys/resource.h>
#include <asio/post.hpp>

#include <cerrno>
#include <limits>

namespace vantrel::udp {

namespace {

using asio::ip::udp;

udp::endpoint clientKeyOf(const udp::endpoint& clientAddr) {
  const auto& address = clientAddr.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()),
                         clientAddr.port());
  return clientAddr;
}

size_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace

void closeOnItsLoop(ReclaimedSocket reclaimed) {
  asio::post(reclaimed.executor, [socket = std::move(reclaimed.socket)] { socket->close(); });
}

ClientBudget::ClientBudget(std::function<size_t()> limit)
    : limit_(limit ? std::move(limit) : std::function<size_t()>(descriptorLimit)) {}

ClientBudget& ClientBudget::process() {
  static ClientBudget budget;
  return budget;
}

size_t ClientBudget::bound() const {
  return limit_() / 2;
}

std::optional<ReclaimedSocket> ClientBudget::reclaimOldest() {
  std::lock_guard lock(mutex_);
  ClientTable* holder = nullptr;
  ClientTable::Clock::time_point oldest = ClientTable::Clock::time_point::max();
  for (ClientTable* table : tables_) {
    const auto lastUse = table->oldestIdle();
    if (lastUse && (holder == nullptr || *lastUse < oldest)) {
      holder = table;
      oldest = *lastUse;
    }
  }
  if (holder == nullptr) return std::nullopt;
  return holder->takeOldestIdle();
}

void ClientBudget::join(ClientTable* table) {
  std::lock_guard lock(mutex_);
  tables_.push_back(table);
}

void ClientBudget::leave(ClientTable* table) {
  std::lock_guard lock(mutex_);
  std::erase(tables_, table);
}

ClientTable::ClientTable(ClientBudget& budget, Executors loops, Placer place, Opener open)
    : budget_(budget), loops_(std::move(loops)), place_(std::move(place)), open_(std::move(open)) {
  budget_.join(this);
}

ClientTable::~ClientTable() {
  budget_.leave(this);
  budget_.held_.fetch_sub(lru_.size(), std::memory_order_relaxed);
}

net::Result<ClientUse> ClientTable::use(const udp::endpoint& clientAddr, Clock::time_point now) {
  udp::endpoint clientKey = clientKeyOf(clientAddr);
  size_t loop = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto found = clientMap_.find(clientKey); found != clientMap_.end()) {
      const Lru::iterator slot = found->second;
      lru_.splice(lru_.begin(), lru_, slot);
      slot->lastUse = now;
      slot->entry->exchanges.fetch_add(1, std::memory_order_relaxed);
      return ClientUse(slot->entry);
    }
    loop = place_(opened_++);
  }

  // Workers on several loops may pass the test together: the bound is
  // passed by at most one socket per worker.
  if (budget_.held() >= budget_.bound()) {
    if (auto reclaimed = budget_.reclaimOldest()) closeOnItsLoop(std::move(*reclaimed));
  }
  auto opened = open_(loop, loops_[loop]);
  if (!opened) return opened.failure();

  auto entry = std::make_shared<ClientEntry>();
  entry->targetConn = std::move(opened.value());
  entry->executor = loops_[loop];
  entry->loop = loop;
  std::lock_guard lock(mutex_);
  if (auto found = clientMap_.find(clientKey); found != clientMap_.end()) {
    // Another worker opened one for the same client meanwhile: the client
    // keeps that one, so that it has one source port.
    closeOnItsLoop(ReclaimedSocket{std::move(entry->targetConn), entry->executor});
    const Lru::iterator slot = found->second;
    slot->entry->exchanges.fetch_add(1, std::memory_order_relaxed);
    return ClientUse(slot->entry);
  }
  entry->exchanges.store(1, std::memory_order_relaxed);
  lru_.push_front(Slot{clientKey, entry, now});
  clientMap_.emplace(std::move(clientKey), lru_.begin());
  budget_.held_.fetch_add(1, std::memory_order_relaxed);
  return ClientUse(std::move(entry));
}

std::vector<std::vector<std::shared_ptr<DeadlineSocket>>> ClientTable::socketsByLoop() {
  std::vector<std::vector<std::shared_ptr<DeadlineSocket>>> byLoop(loops_.size());
  std::lock_guard lock(mutex_);
  for (const Slot& slot : lru_) byLoop[slot.entry->loop].push_back(slot.entry->targetConn);
  return byLoop;
}

size_t ClientTable::size() {
  std::lock_guard lock(mutex_);
  return lru_.size();
}

bool ClientTable::outOfDescriptors(const net::Failure& failure) {
  return failure.cause == std::errc::too_many_files_open ||
         failure.cause == std::errc::too_many_files_open_in_system;
}

// Walks from the least recently used end past the entries in use, which are
// few: each has an exchange under way.
ClientTable::Lru::iterator ClientTable::oldestIdleLocked() {
  for (auto slot = lru_.rbegin(); slot != lru_.rend(); ++slot)
    if (slot->entry->exchanges.load(std::memory_order_acquire) == 0) return std::prev(slot.base());
  return lru_.end();
}

std::optional<ClientTable::Clock::time_point> ClientTable::oldestIdle() {
  std::lock_guard lock(mutex_);
  const Lru::iterator slot = oldestIdleLocked();
  if (slot == lru_.end()) return std::nullopt;
  return slot->lastUse;
}

std::optional<ReclaimedSocket> ClientTable::takeOldestIdle() {
  std::lock_guard lock(mutex_);
  const Lru::iterator slot = oldestIdleLocked();
  if (slot == lru_.end()) return std::nullopt;
  ReclaimedSocket reclaimed{std::move(slot->entry->targetConn), slot->entry->executor};
  clientMap_.erase(slot->key);
  lru_.erase(slot);
  budget_.held_.fetch_sub(1, std::memory_order_relaxed);
  return reclaimed;
}

}  // namespace vantrel::udp
