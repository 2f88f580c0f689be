#pragma once
// The clients of one UDP forwarder and the socket of each toward the
// target, and the budget of descriptors that the client sockets of all
// forwarders of the process share.
//
// A client keeps its socket, and so its source port toward the target, for
// as long as the process runs, while the client sockets of all tables
// together stay within half the process's descriptor limit. The bound
// holds: a socket is opened only once a place under it has been taken. At
// the bound, or when a socket cannot be opened for lack of descriptors, the
// least recently used client socket of any table on which no exchange is
// under way is closed and its place goes to the new client; with every
// socket in use the new client's datagram is refused as if the open had
// failed for lack of descriptors. A sender that makes up a new source
// address for every datagram (stub resolvers do, and forged addresses do)
// thus recycles descriptors instead of taking the process's last ones,
// which its TCP forwarders need as well. A reclaimed client that comes back
// gets a new socket.
//
// Thread-safe: the receive workers of a forwarder run on threads of their
// own, the exchanges that end on the home loops hand their entries back as
// idle, and a table gives up entries to the budget of another forwarder's
// worker. Each socket stays bound to its own loop, where it is closed.

#include "net/failure.h"
#include "runtime/event_loop.h"
#include "sys/spinning_mutex.h"
#include "udp/client_ports.h"
#include "udp/deadline_socket.h"
#include "udp/reader_handoff.h"

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel::udp {

class ClientBudget;
class ClientTable;

// One place under the budget's bound, held by one client socket from before
// it is opened until it leaves its table. Move-only; gives the place back
// when it goes.
class BudgetPlace {
 public:
  BudgetPlace() = default;
  BudgetPlace(BudgetPlace&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
  BudgetPlace& operator=(BudgetPlace&& other) noexcept;
  BudgetPlace(const BudgetPlace&) = delete;
  BudgetPlace& operator=(const BudgetPlace&) = delete;
  ~BudgetPlace() { reset(); }

  bool held() const { return budget_ != nullptr; }
  void reset();

 private:
  friend class ClientBudget;
  explicit BudgetPlace(ClientBudget* budget) : budget_(budget) {}
  ClientBudget* budget_ = nullptr;
};

// One client's socket toward the target and its home loop, which reads the
// target's replies there and sends them on. The receivers send the
// client's datagrams on the socket from their own threads, through fd:
// the socket is closed only on its loop, and only when no exchange holds
// the entry, or at the shutdown once every receiver has ended.
struct ClientEntry {
  std::shared_ptr<DeadlineSocket> targetConn;
  int fd = -1;  // targetConn's descriptor, for the receivers' threads
  runtime::EventLoop* home = nullptr;
  size_t loop = 0;  // the table's index of that loop
  // Exchanges of this client under way: an entry with any is not reclaimed.
  std::atomic<uint32_t> exchanges{0};
  // Datagrams of this client held, with a place under ReplyWaits, until
  // its socket has room for them.
  std::atomic<uint32_t> waiting{0};
  // The exchanges whose datagram has gone out, handed to the home loop's
  // reader, which answers them oldest first.
  ReaderHandoff reader;
  // Where the last exchange to end hands the entry back as idle.
  std::weak_ptr<ClientTable> table;
  asio::ip::udp::endpoint key;
  BudgetPlace place;
  ClientPort port;    // goes with the socket, just before it is closed
  bool idle = false;  // on its table's idle list; under the table's lock
};

// Held by an exchange for its whole run; keeps the entry from being
// reclaimed under it. The last one to go puts the entry on its table's
// list of idle entries.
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
  ClientEntry& entry() { return *entry_; }
  const std::shared_ptr<ClientEntry>& shared() const { return entry_; }

  // Hands this use on to an exchange that outlives the holder: the entry
  // stays in use until end() is called for it.
  void keep() { entry_.reset(); }
  // Ends n uses that were kept.
  static void end(const std::shared_ptr<ClientEntry>& entry, uint32_t n);

 private:
  void release() {
    if (entry_) end(std::exchange(entry_, nullptr), 1);
  }

  std::shared_ptr<ClientEntry> entry_;
};

// A socket taken out of a table, to be closed on its loop, and its place
// under the bound, which the taker may pass on to a new client socket.
struct ReclaimedSocket {
  std::shared_ptr<DeadlineSocket> socket;
  runtime::EventLoop* home = nullptr;
  BudgetPlace place;
  ClientPort port;
  // When its client's last datagram came; the epoch for a socket that
  // served none.
  Clock::time_point lastUse{};
};

// The one way a reclaimed socket closes: on its home loop, where its port
// rests from its client's last datagram and the close frees its
// descriptor. The task's place goes with it; closeHere leaves the place to
// the caller.
asio::awaitable<void> closeOnHome(ReclaimedSocket reclaimed);
void closeHere(ReclaimedSocket& reclaimed);

// Starts closeOnHome without waiting for it; the place is given back at
// once.
void closeOnItsLoop(ReclaimedSocket reclaimed);

// The client sockets of every table that shares it, and the bound on them.
class ClientBudget {
 public:
  // limit gives the process's descriptor limit when asked; by default the
  // soft RLIMIT_NOFILE, read anew for each new client, so a limit lowered or
  // raised while the process runs counts from the next new client on.
  explicit ClientBudget(std::function<size_t()> limit = {});
  ClientBudget(const ClientBudget&) = delete;
  ClientBudget& operator=(const ClientBudget&) = delete;

  // The process's one budget, shared by all its forwarders.
  static ClientBudget& process();

  // Client sockets the tables may hold together: half the descriptor limit.
  size_t bound() const;
  size_t held() const { return held_.load(std::memory_order_relaxed); }

  // A place under the bound as it is now; nullopt at the bound. Several
  // workers may ask at once: the count never passes the bound.
  std::optional<BudgetPlace> reserve();

  // Takes the least recently used client socket that no exchange uses out
  // of whichever table holds it, with its place; nullopt when every one is
  // in use. Costs the same however many sockets are in use.
  std::optional<ReclaimedSocket> reclaimOldest();

  // The local addresses of the sockets of every table, open and resting.
  ClientPorts& ports() { return ports_; }

  // After the limit was lowered the tables may hold more than the bound:
  // idle sockets are closed until they hold no more than it.
  void trimToBound();

 private:
  friend class ClientTable;
  friend class BudgetPlace;
  void join(ClientTable* table);
  void leave(ClientTable* table);

  std::function<size_t()> limit_;
  std::atomic<size_t> held_{0};
  // Guards the step from a reclaimed socket's close to the open of the
  // socket that takes its place: the system gives a freed descriptor to
  // whichever open comes next, so every client socket's open, of any
  // table, takes it too. Held for the open's system calls alone, never
  // across a wait for another thread, and taken with no table's lock held.
  // Without it the freed descriptor went to another worker's new client
  // while the reclaiming one waited to be woken, and that client was refused.
  sys::SpinningMutex opening_;
  // The bound found by the last reserve(): what trimToBound() trims to
  // without a system call of its own.
  std::atomic<size_t> lastBound_{std::numeric_limits<size_t>::max()};
  // Guards tables_: a reclaim walks every table for the oldest idle socket
  // while forwarders join and leave. Taken before a table's own lock, never
  // after; held for the walk, never across a close (the close is posted to
  // the socket's loop). Only at a new client's admission at the bound.
  std::mutex mutex_;
  std::vector<ClientTable*> tables_;
  ClientPorts ports_;
};

class ClientTable : public std::enable_shared_from_this<ClientTable> {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens a client's socket toward the target on that loop.
  using Opener = std::function<net::Result<std::shared_ptr<DeadlineSocket>>(runtime::EventLoop&)>;
  // The loop a new client's socket goes to, given how many clients came
  // before it.
  using Placer = std::function<size_t(size_t nth)>;
  using Loops = std::vector<runtime::EventLoop*>;

  // Made only as a shared object (make), since the entries that exchanges
  // hold point back to it. target names the sockets' peer in the failure
  // of a client refused at the bound.
  static std::shared_ptr<ClientTable> make(ClientBudget& budget, Loops loops, Placer place,
                                           Opener open,
                                           std::optional<net::SocketAddress> target = {});
  // Leaves the budget; the sockets still held are the owner's to close
  // (closeAll) before this goes.
  ~ClientTable();
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  // The client's entry if it has one, marked as used by one more exchange.
  std::optional<ClientUse> find(const asio::ip::udp::endpoint& clientAddr,
                                Clock::time_point now = Clock::now());
  // The client's entry, opened now if it has none, marked as used by one
  // more exchange. A new client's socket is opened only with a place under
  // the bound: the reclaimed socket's, when one is given, or else one
  // reserved now. Without a place the client is refused with a failure for
  // lack of descriptors and nothing is opened; the caller may reclaim a
  // socket and try again in its place (admitClient). A failed open leaves
  // no entry. now is when the datagram came. After closeAll() no socket is
  // opened any more.
  //
  // A reclaimed socket given is closed here, whatever the outcome, so the
  // call is made on its home loop; when a socket is opened, its close and
  // the open are one step against every other client open of the budget:
  // the descriptor it frees goes to no other client (a TCP accept or pipe
  // of the process may still take it, and then the open fails).
  net::Result<ClientUse> use(const asio::ip::udp::endpoint& clientAddr,
                             Clock::time_point now = Clock::now(),
                             std::optional<ReclaimedSocket> inPlaceOf = std::nullopt);

  // For the shutdown: from now on no socket is opened, and the client
  // sockets of each loop are handed over for the owner to close; the
  // entries stay.
  std::vector<std::vector<std::shared_ptr<DeadlineSocket>>> closeAll();

  size_t size();
  size_t idle();
  ClientBudget& budget() { return budget_; }

  // Whether a failed open, or a refusal at the bound, is worth a reclaim.
  static bool outOfDescriptors(const net::Failure& failure);

 private:
  friend class ClientBudget;
  friend class ClientUse;
  ClientTable(ClientBudget& budget, Loops loops, Placer place, Opener open,
              std::optional<net::SocketAddress> target);

  struct Slot {
    std::shared_ptr<ClientEntry> entry;
    Clock::time_point lastUse;
  };
  // Idle entries, most recently idle first, and the entries in use; a slot
  // moves between the two without being copied or allocated.
  using Slots = std::list<Slot>;

  // Under mutex_: marks the slot's entry used by one more exchange at now,
  // moving it to the entries in use if it was idle.
  ClientUse useLocked(Slots::iterator slot, Clock::time_point now);
  // The last exchange of entry has ended.
  void wentIdle(const std::shared_ptr<ClientEntry>& entry);
  // For the budget: when the least recently used idle entry was used last,
  // and taking it.
  std::optional<Clock::time_point> oldestIdle();
  std::optional<ReclaimedSocket> takeOldestIdle();
  net::Failure refusal() const;

  ClientBudget& budget_;
  Loops loops_;
  Placer place_;
  Opener open_;
  std::optional<net::SocketAddress> target_;
  // Guards the map and the idle list, which must change together. Taken by
  // every receiver for each datagram and by each home loop as an exchange
  // ends, and held for a lookup or a list splice: a spinning mutex, since a
  // plain one put a waiter to sleep for a hold of a few hundred cycles.
  sys::SpinningMutex mutex_;
  // Keyed by the client's address in binary form, where an IPv4-mapped
  // IPv6 address is its IPv4 address: equal keys are exactly the addresses
  // that render alike.
  std::unordered_map<asio::ip::udp::endpoint, Slots::iterator> clientMap_;
  Slots idle_;
  Slots busy_;
  size_t opened_ = 0;  // clients so far, for place_
  bool closed_ = false;
};

}  // namespace vantrel::udp
