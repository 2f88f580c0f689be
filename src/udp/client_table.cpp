/*
 * Gives each client address one socket and hands it out as a counted use. An entry sits on the
 * busy list while any use is open and moves to the idle list when the last one ends; only idle
 * entries can be reclaimed. use() looks the client up under the table's lock, opens the socket
 * without it, then locks again and repeats its checks before storing the entry. The budget counts
 * the places of all its tables and picks the table to reclaim from by comparing the oldest idle
 * entry of each.
 */
#include "udp/client_table.h"

#include "runtime/spawn.h"

#include <sys/resource.h>

#include <cerrno>
#include <limits>

namespace vantrel::udp {

namespace {

using asio::ip::udp;

size_t descriptorLimit() {
  rlimit limit{};
  // A failed query counts as no limit, so clients are then not refused for want of a place.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace

BudgetPlace& BudgetPlace::operator=(BudgetPlace&& other) noexcept {
  // Without this test, assigning a place to itself would give it back and leave it empty.
  if (this != &other) {
    reset();
    budget_ = std::exchange(other.budget_, nullptr);
  }
  return *this;
}

void BudgetPlace::reset() {
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->held_.fetch_sub(1);
}

void ClientUse::end(const std::shared_ptr<ClientEntry>& entry, uint32_t n) {
  // fetch_sub returns the count before the subtraction, so only the call that brings it to zero
  // goes on: from 3, ending 2 returns 3 and stops; ending the last 1 returns 1 and reports the
  // entry idle. If the table is already gone there is no list to move it to.
  if (n == 0 || entry->exchanges.fetch_sub(n, std::memory_order_acq_rel) != n) return;
  if (auto table = entry->table.lock()) table->wentIdle(entry);
}

void closeHere(ReclaimedSocket& reclaimed) {
  if (!reclaimed.socket) return;
  reclaimed.home->assertInLoop();
  // The rest is recorded before the close; the other way round, a new socket could be given the
  // port before resting() knew of it.
  reclaimed.port.restFrom(reclaimed.lastUse);
  // Clearing the pointer makes a second call do nothing, which ClosingInPlace relies on: it may
  // close early and then again in its destructor.
  std::exchange(reclaimed.socket, nullptr)->close();
}

asio::awaitable<void> closeOnHome(ReclaimedSocket reclaimed) {
  closeHere(reclaimed);
  co_return;
}

void closeOnItsLoop(ReclaimedSocket reclaimed) {
  // Given back here rather than with the close, so held() has already dropped when trimToBound()
  // tests it for its next pass.
  reclaimed.place.reset();
  runtime::EventLoop& home = *reclaimed.home;
  runtime::spawnTask(home.executor(), closeOnHome(std::move(reclaimed)));
}

ClientBudget::ClientBudget(std::function<size_t()> limit)
    : limit_(limit ? std::move(limit) : std::function<size_t()>(descriptorLimit)) {}

ClientBudget& ClientBudget::process() {
  static ClientBudget budget;
  return budget;
}

size_t ClientBudget::bound() const {
  // A limit of 1024 gives 512 places; a limit of 1 gives none, and every new client is refused.
  return limit_() / 2;
}

std::optional<BudgetPlace> ClientBudget::reserve() {
  const size_t most = bound();
  lastBound_.store(most, std::memory_order_relaxed);
  size_t now = held_.load(std::memory_order_relaxed);
  do {
    if (now >= most) return std::nullopt;
  } while (!held_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return BudgetPlace(this);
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
  // mutex_ is still held, so the table cannot finish leaving and stays valid. Its own lock was
  // released after oldestIdle(), however, so the entry may have been taken into use since;
  // takeOldestIdle() looks again and may return nullopt.
  return holder->takeOldestIdle();
}

// Each pass takes one idle socket; it ends at the bound or when none is
// idle, so it makes at most as many passes as there are sockets above it.
void ClientBudget::trimToBound() {
  while (held() > lastBound_.load(std::memory_order_relaxed)) {
    auto reclaimed = reclaimOldest();
    if (!reclaimed) return;
    closeOnItsLoop(std::move(*reclaimed));
  }
}

void ClientBudget::join(ClientTable* table) {
  std::lock_guard lock(mutex_);
  tables_.push_back(table);
}

void ClientBudget::leave(ClientTable* table) {
  std::lock_guard lock(mutex_);
  std::erase(tables_, table);
}

std::shared_ptr<ClientTable> ClientTable::make(ClientBudget& budget, Loops loops, Placer place,
                                               Opener open,
                                               std::optional<net::SocketAddress> target) {
  // The constructor is private, which rules out make_shared. Shared ownership is required, as
  // use() calls weak_from_this().
  return std::shared_ptr<ClientTable>(new ClientTable(budget, std::move(loops), std::move(place),
                                                      std::move(open), std::move(target)));
}

ClientTable::ClientTable(ClientBudget& budget, Loops loops, Placer place, Opener open,
                         std::optional<net::SocketAddress> target)
    : budget_(budget),
      loops_(std::move(loops)),
      place_(std::move(place)),
      open_(std::move(open)),
      target_(std::move(target)) {
  budget_.join(this);
}

ClientTable::~ClientTable() {
  budget_.leave(this);
}

net::Failure ClientTable::refusal() const {
  // Carries the same error as an open that ran out of descriptors, so outOfDescriptors() accepts
  // it and admitClient() tries a reclaim.
  return net::Failure::socket("dial", "udp", std::nullopt, target_, "socket",
                              std::make_error_code(std::errc::too_many_files_open));
}

ClientUse ClientTable::useLocked(Slots::iterator slot, Clock::time_point now) {
  ClientEntry& entry = *slot->entry;
  if (entry.idle) {
    // splice moves the list node itself, so the iterator stored in clientMap_ stays valid.
    busy_.splice(busy_.begin(), idle_, slot);
    entry.idle = false;
  }
  slot->lastUse = now;
  // Counted while the table's lock is held, so the entry cannot be taken as idle between the
  // lookup and the use.
  entry.exchanges.fetch_add(1, std::memory_order_relaxed);
  return ClientUse(slot->entry);
}

std::optional<ClientUse> ClientTable::find(const udp::endpoint& clientAddr, Clock::time_point now) {
  const udp::endpoint clientKey = clientKeyOf(clientAddr);
  std::lock_guard lock(mutex_);
  const auto found = clientMap_.find(clientKey);
  if (found == clientMap_.end()) return std::nullopt;
  return useLocked(found->second, now);
}

namespace {

// Closes a reclaimed socket on every way out of a use, whether or not a
// socket was opened in its place; its place is taken out beforehand.
class ClosingInPlace {
 public:
  explicit ClosingInPlace(std::optional<ReclaimedSocket>& reclaimed) : reclaimed_(reclaimed) {}
  ClosingInPlace(const ClosingInPlace&) = delete;
  ClosingInPlace& operator=(const ClosingInPlace&) = delete;
  ~ClosingInPlace() { now(); }
  void now() {
    if (reclaimed_) closeHere(*reclaimed_);
  }

 private:
  std::optional<ReclaimedSocket>& reclaimed_;
};

}  // namespace

net::Result<ClientUse> ClientTable::use(const udp::endpoint& clientAddr, Clock::time_point now,
                                        std::optional<ReclaimedSocket> inPlaceOf) {
  std::optional<BudgetPlace> place;
  if (inPlaceOf) place = std::move(inPlaceOf->place);
  // Declared after place and so destroyed before it: on an early return the reclaimed socket is
  // closed before its place is given back.
  ClosingInPlace closing(inPlaceOf);
  udp::endpoint clientKey = clientKeyOf(clientAddr);
  size_t loop = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto found = clientMap_.find(clientKey); found != clientMap_.end())
      return useLocked(found->second, now);
    if (closed_)
      return net::Failure::socket("dial", "udp", std::nullopt, target_, "", net::NetErrc::closed);
    // The number is used up even if the open is then refused or fails.
    loop = place_(opened_++);
  }

  // A place that came with a reclaimed socket is passed on without touching the count, so a budget
  // that is full stays exactly full and no other caller can take the place in between.
  if (!place || !place->held()) place = budget_.reserve();
  if (!place) return refusal();
  auto opened = [&] {
    // Released when the lambda returns, before the table's lock is taken again.
    std::lock_guard turn(budget_.opening_);
    closing.now();
    return open_(*loops_[loop]);
  }();
  if (!opened) return opened.failure();

  auto entry = std::make_shared<ClientEntry>();
  entry->targetConn = std::move(opened.value());
  entry->fd = entry->targetConn->nativeHandle();
  entry->home = loops_[loop];
  entry->loop = loop;
  entry->table = weak_from_this();
  entry->key = clientKey;
  entry->place = std::move(*place);
  // Ours before its first datagram goes out, so that one coming back to a
  // forwarder of this process is known for what it is.
  if (const auto& target = entry->targetConn->remoteAddress())
    entry->port = budget_.ports().hold(entry->targetConn->localAddress(), *target);
  std::lock_guard lock(mutex_);
  // In both branches that drop the new socket, the place stays in entry and is given back when
  // entry goes. The empty lastUse is the epoch, so the unused port does not rest.
  if (closed_) {
    // The shutdown took its snapshot while this socket was being opened:
    // nothing else would close it.
    closeOnItsLoop(
        ReclaimedSocket{std::move(entry->targetConn), entry->home, {}, std::move(entry->port), {}});
    return net::Failure::socket("dial", "udp", std::nullopt, target_, "", net::NetErrc::closed);
  }
  if (auto found = clientMap_.find(clientKey); found != clientMap_.end()) {
    // Another worker opened one for the same client meanwhile: the client
    // keeps that one, so that it has one source port.
    closeOnItsLoop(
        ReclaimedSocket{std::move(entry->targetConn), entry->home, {}, std::move(entry->port), {}});
    const Slots::iterator slot = found->second;
    if (slot->entry->idle) {
      busy_.splice(busy_.begin(), idle_, slot);
      slot->entry->idle = false;
    }
    slot->entry->exchanges.fetch_add(1, std::memory_order_relaxed);
    return ClientUse(slot->entry);
  }
  // A plain store is enough, since no other thread can reach the entry until it is in the map.
  entry->exchanges.store(1, std::memory_order_relaxed);
  busy_.push_front(Slot{entry, now});
  clientMap_.emplace(std::move(clientKey), busy_.begin());
  return ClientUse(std::move(entry));
}

void ClientTable::wentIdle(const std::shared_ptr<ClientEntry>& entry) {
  {
    std::lock_guard lock(mutex_);
    const auto found = clientMap_.find(entry->key);
    // The address may have a newer entry by now, so finding the key is not enough; the entry must
    // be the same one.
    if (found == clientMap_.end() || found->second->entry != entry) return;  // reclaimed
    // A new exchange may have begun since the count reached zero.
    if (entry->idle || entry->exchanges.load(std::memory_order_acquire) != 0) return;
    idle_.splice(idle_.begin(), busy_, found->second);
    entry->idle = true;
  }
  // Tested after the table's lock is released, because trimToBound() takes the budget's mutex_,
  // which must come before any table's lock.
  if (budget_.held() > budget_.lastBound_.load(std::memory_order_relaxed)) budget_.trimToBound();
}

std::vector<std::vector<std::shared_ptr<DeadlineSocket>>> ClientTable::closeAll() {
  std::vector<std::vector<std::shared_ptr<DeadlineSocket>>> byLoop(loops_.size());
  std::lock_guard lock(mutex_);
  // Set under the same lock as the snapshot, so a concurrent use() has either stored its entry
  // already and is included, or sees closed_ and closes its own socket.
  closed_ = true;
  for (const Slots* slots : {&idle_, &busy_})
    for (const Slot& slot : *slots) byLoop[slot.entry->loop].push_back(slot.entry->targetConn);
  return byLoop;
}

size_t ClientTable::size() {
  std::lock_guard lock(mutex_);
  return clientMap_.size();
}

size_t ClientTable::idle() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

bool ClientTable::outOfDescriptors(const net::Failure& failure) {
  // The first is the process's own limit, the second the limit of the whole system.
  return failure.cause == std::errc::too_many_files_open ||
         failure.cause == std::errc::too_many_files_open_in_system;
}

std::optional<ClientTable::Clock::time_point> ClientTable::oldestIdle() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return std::nullopt;
  // Entries join at the front as they go idle, so the back one has been idle longest.
  return idle_.back().lastUse;
}

std::optional<ReclaimedSocket> ClientTable::takeOldestIdle() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return std::nullopt;
  ClientEntry& entry = *idle_.back().entry;
  ReclaimedSocket reclaimed{std::move(entry.targetConn), entry.home, std::move(entry.place),
                            std::move(entry.port), idle_.back().lastUse};
  // Must come before pop_back(), which may drop the last reference to the entry and its key.
  clientMap_.erase(entry.key);
  idle_.pop_back();
  return reclaimed;
}

}  // namespace vantrel::udp
