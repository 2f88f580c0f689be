#pragma once
// The clients of one UDP forwarder and the socket of each toward the
// target, and the budget of descriptors that the client sockets of all
// forwarders of the process share.
//
// A client keeps its socket, and so its source port toward the target, for
// as long as the process runs, while the client sockets of all tables
// together stay below half the process's descriptor limit. At that bound,
// or when a socket cannot be opened for lack of descriptors, the least
// recently used client socket of any table on which no exchange is under
// way is closed and its entry removed: a sender that makes up a new source
// address for every datagram (stub resolvers do, and forged addresses do)
// then recycles descriptors instead of taking the process's last ones, which
// its TCP forwarders need as well. A reclaimed client that comes back gets
// a new socket.
//
// Thread-safe: the workers of a forwarder may run on several loops, and a
// table gives up entries to the budget of another forwarder's worker. Each
// socket stays bound to its own loop, where it is closed.

#include "net/failure.h"
#include "udp/deadline_socket.h"

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vantrel::udp {

// One client's socket toward the target and the loop it lives on, where
// every exchange of that client runs.
struct ClientEntry {
  std::shared_ptr<DeadlineSocket> targetConn;
  asio::any_io_executor executor;
  size_t loop = 0;  // the forwarder's index of that loop
  // Exchanges of this client under way: an entry with any is not reclaimed.
  std::atomic<uint32_t> exchanges{0};
};

// Held by an exchange for its whole run; keeps the entry from being
// reclaimed under it.
class ClientUse {
 public:
  explicit ClientUse(std::shared_ptr<ClientEntry> entry) : entry_(std::move(entry)) {}
  ClientUse(ClientUse&& other) noexcept = default;
  ClientUse& operator=(ClientUse&& other) noexcept {
    if (this != &other) {
      release();
      entry_ = std::move(other.entry_);
    }
    return *this;
  }
  ClientUse(const ClientUse&) = delete;
  ClientUse& operator=(const ClientUse&) = delete;
  ~ClientUse() { release(); }

  const ClientEntry& entry() const { return *entry_; }

 private:
  void release() {
    if (entry_) entry_->exchanges.fetch_sub(1, std::memory_order_release);
    entry_.reset();
  }

  std::shared_ptr<ClientEntry> entry_;
};

// A socket taken out of a table, to be closed on its loop.
struct ReclaimedSocket {
  std::shared_ptr<DeadlineSocket> socket;
  asio::any_io_executor executor;
};

// Posts the close of a reclaimed socket to its loop, which frees its
// descriptor there soon after.
void closeOnItsLoop(ReclaimedSocket reclaimed);

class ClientTable;

// The client sockets of every table that shares it, and the bound on them.
class ClientBudget {
 public:
  // limit gives the process's descriptor limit when asked; by default the
  // soft RLIMIT_NOFILE, read anew each time, so a limit lowered or raised
  // while the process runs counts from the next new client on.
  explicit ClientBudget(std::function<size_t()> limit = {});
  ClientBudget(const ClientBudget&) = delete;
  ClientBudget& operator=(const ClientBudget&) = delete;

  // The process's one budget, shared by all its forwarders.
  static ClientBudget& process();

  // Client sockets the tables may hold together before the least recently
  // used idle one is reclaimed for each new one: half the descriptor limit.
  size_t bound() const;
  size_t held() const { return held_.load(std::memory_order_relaxed); }

  // Takes the least recently used client socket that no exchange uses out
  // of whichever table holds it; nullopt when every one is in use.
  std::optional<ReclaimedSocket> reclaimOldest();

 private:
  friend class ClientTable;
  void join(ClientTable* table);
  void leave(ClientTable* table);

  std::function<size_t()> limit_;
  std::atomic<size_t> held_{0};
  std::mutex mutex_;  // taken before a table's own lock, never after
  std::vector<ClientTable*> tables_;
};

class ClientTable {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens a client's socket toward the target on the loop of that index,
  // with the executor of that loop.
  using Opener = std::function<net::Result<std::shared_ptr<DeadlineSocket>>(
      size_t loop, const asio::any_io_executor& executor)>;
  // The loop a new client's socket goes to, given how many clients came
  // before it.
  using Placer = std::function<size_t(size_t nth)>;
  using Executors = std::vector<asio::any_io_executor>;

  ClientTable(ClientBudget& budget, Executors loops, Placer place, Opener open);
  // Leaves the budget; the sockets still held are the owner's to close
  // (socketsByLoop) before this goes.
  ~ClientTable();
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  // The client's entry, opened now if it has none, marked as used by one
  // more exchange. Opening a new client's socket at the budget's bound first
  // reclaims one (closed on its loop shortly after). A failed open leaves
  // no entry; when it failed for lack of descriptors, a socket reclaimed
  // from the budget and closed makes room for use() to try again.
  // now is when the datagram came, the entry's last use from then on.
  net::Result<ClientUse> use(const asio::ip::udp::endpoint& clientAddr,
                             Clock::time_point now = Clock::now());

  // The client sockets of each loop, for the owner to close at shutdown;
  // the entries stay.
  std::vector<std::vector<std::shared_ptr<DeadlineSocket>>> socketsByLoop();

  size_t size();
  ClientBudget& budget() { return budget_; }

  // Whether a failed open is worth a reclaim and a second try.
  static bool outOfDescriptors(const net::Failure& failure);

 private:
  friend class ClientBudget;
  struct Slot {
    asio::ip::udp::endpoint key;
    std::shared_ptr<ClientEntry> entry;
    Clock::time_point lastUse;
  };
  using Lru = std::list<Slot>;  // most recently used first

  // Under mutex_: the oldest slot whose entry no exchange uses.
  Lru::iterator oldestIdleLocked();
  // For the budget: when the oldest idle entry was used last, and taking it.
  std::optional<Clock::time_point> oldestIdle();
  std::optional<ReclaimedSocket> takeOldestIdle();

  ClientBudget& budget_;
  Executors loops_;
  Placer place_;
  Opener open_;
  std::mutex mutex_;
  // Keyed by the client's address in binary form, where an IPv4-mapped
  // IPv6 address is its IPv4 address: equal keys are exactly the addresses
  // that render alike.
  std::unordered_map<asio::ip::udp::endpoint, Lru::iterator> clientMap_;
  Lru lru_;
  size_t opened_ = 0;  // clients so far, for place_
};

}  // namespace vantrel::udp
