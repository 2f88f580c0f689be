// The client table under the descriptor budget: below the bound every
// client keeps its socket; at it, the least recently used socket that no
// exchange uses, of whichever table, is closed for the new one; sockets in
// use are never taken, and with all in use the new client is refused and
// nothing is opened; a failed open for lack of descriptors is mended by one
// reclaim at most, whose freed descriptor no other client's open takes;
// workers admit side by side, none waiting for another's reclaim; a table
// closed for the shutdown opens nothing more.

#include "udp/client_table.h"
#include "net/failure.h"
#include "test_loop.h"
#include "udp/client_admit.h"
#include "udp/udp_open.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel::udp {
namespace {

using asio::ip::udp;

// Clients are named by a letter; each has its own port on loopback.
udp::endpoint clientAddress(char name) {
  return udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(40000 + name));
}

// Nothing listens there; a connected UDP socket needs no peer.
const udp::endpoint kTarget(asio::ip::make_address("127.0.0.1"), 9);

// Waits until done() holds, doing turn() between looks, for as long as a
// sanitized build on two cores may need; whether it held.
template <typename Done, typename Turn>
bool eventually(Done done, Turn turn) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    turn();
    std::this_thread::yield();
  }
  return true;
}

template <typename Done>
bool eventually(Done done) {
  return eventually(done, [] {});
}

// Tables on one budget. New clients' sockets go to the loop `other` when
// placeOnOther is set, to io otherwise; failsLeft opens fail for lack of
// descriptors before they work again.
struct Tables {
  explicit Tables(size_t limit, size_t count) : budget([limit] { return limit; }) {
    for (size_t i = 0; i < count; ++i)
      tables.push_back(ClientTable::make(
          budget, ClientTable::Loops{&io.loop, &other.loop},
          [this](size_t) { return placeOnOther ? size_t{1} : size_t{0}; },
          [this](runtime::EventLoop& loop) -> net::Result<std::shared_ptr<DeadlineSocket>> {
            ++opens;
            int left = failsLeft.load();
            while (left > 0 && !failsLeft.compare_exchange_weak(left, left - 1)) {
            }
            if (outOfDescriptors || left > 0) {
              return net::Failure::socket("dial", "udp", std::nullopt, std::nullopt, "socket",
                                          std::make_error_code(std::errc::too_many_files_open));
            }
            return dialTarget(loop, kTarget, [this](const udp::endpoint& local) {
              return budget.ports().resting(local, kTarget);
            });
          }));
  }
  ~Tables() {
    for (auto& table : tables)
      for (auto& loop : table->closeAll())
        for (auto& socket : loop) socket->close();
  }

  // Admits the client as a receive thread does, on a thread of its own,
  // while this one runs both loops, until that is done.
  net::Result<ClientUse> admit(size_t table, char client);

  // Runs both loops until done() holds or the bound passes; whether it held.
  template <typename Done>
  bool runUntil(Done done) {
    return eventually(done, [this] { pollBoth(); });
  }

  void pollBoth() {
    io.poll();
    other.poll();
  }

  // Outlives the loops, whose closes not yet run hand ports back to it.
  ClientBudget budget;
  TestLoop io;
  TestLoop other;
  std::vector<std::shared_ptr<ClientTable>> tables;
  bool outOfDescriptors = false;
  bool placeOnOther = false;
  // Workers open side by side.
  std::atomic<int> failsLeft{0};
  std::atomic<int> opens{0};
};

// One receive thread admitting one client: admitClient on a thread of its
// own, which blocks while a reclaimed socket closes on its loop, until the
// test runs that loop.
class Worker {
 public:
  Worker(Tables& t, size_t table, char client)
      : t_(t), thread_([this, table = t.tables[table], addr = clientAddress(client)] {
          result_.emplace(admitClient(table, addr, ClientTable::Clock::now()));
          done_.store(true, std::memory_order_release);
        }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // A worker left waiting (a failed case) is let go by running the loops.
  ~Worker() {
    if (!thread_.joinable()) return;
    t_.runUntil([this] { return done(); });
    thread_.join();
  }

  bool done() const { return done_.load(std::memory_order_acquire); }
  net::Result<ClientUse> take() {
    t_.runUntil([this] { return done(); });
    thread_.join();
    return std::move(*result_);
  }

 private:
  Tables& t_;
  std::optional<net::Result<ClientUse>> result_;
  std::atomic<bool> done_{false};
  std::thread thread_;  // last, so that it starts once the rest is there
};

net::Result<ClientUse> Tables::admit(size_t table, char client) {
  Worker worker(*this, table, client);
  return worker.take();
}

// One datagram of a client: its table finds or opens the client's socket;
// an exchange that holds the entry keeps it until the case ends.
struct Step {
  size_t table;
  char client;
  bool held = false;
};

struct BudgetCase {
  std::string name;
  size_t limit;  // the descriptor limit: the bound is half of it
  size_t tables;
  std::vector<Step> steps;
  std::string reclaimed;     // clients whose first socket was closed, in order of name
  size_t held;               // client sockets held at the end
  std::string refused = {};  // clients refused at the bound, in order of name
};

void PrintTo(const BudgetCase& c, std::ostream* os) {
  *os << c.name;
}

class Budget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(Budget, ReclaimsTheLeastRecentlyUsedIdleSocket) {
  const auto& c = GetParam();
  Tables t(c.limit, c.tables);
  std::map<char, std::shared_ptr<DeadlineSocket>> first;
  std::vector<ClientUse> holding;
  std::string refused;
  for (const Step& step : c.steps) {
    const int opensBefore = t.opens.load();
    auto use = t.admit(step.table, step.client);
    if (!use) {
      EXPECT_TRUE(ClientTable::outOfDescriptors(use.failure())) << net::describe(use.failure());
      EXPECT_EQ(t.opens.load(), opensBefore) << "opened a socket at the bound";
      refused += step.client;
      continue;
    }
    first.emplace(step.client, use.value().entry().targetConn);
    if (step.held) holding.push_back(std::move(use.value()));
    EXPECT_LE(t.budget.held(), t.budget.bound());
  }
  std::string reclaimed;
  for (const auto& [client, socket] : first)
    if (!socket->isOpen()) reclaimed += client;
  EXPECT_EQ(reclaimed, c.reclaimed);
  EXPECT_EQ(refused, c.refused);
  EXPECT_EQ(t.budget.held(), c.held);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Budget,
    ::testing::Values(BudgetCase{"BelowTheBoundEveryClientKeepsItsSocket",
                                 20,
                                 1,
                                 {{0, 'a'}, {0, 'b'}, {0, 'c'}, {0, 'a'}, {0, 'd'}, {0, 'b'}},
                                 "",
                                 4},
                      BudgetCase{
                          "AtTheBoundTheLeastRecentlyUsedGoes",
                          8,
                          1,
                          {{0, 'a'}, {0, 'b'}, {0, 'c'}, {0, 'd'}, {0, 'a'}, {0, 'e'}, {0, 'f'}},
                          "bc",
                          4},
                      BudgetCase{"ASocketInUseIsPassedOver",
                                 6,
                                 1,
                                 {{0, 'a', true}, {0, 'b'}, {0, 'c'}, {0, 'd'}},
                                 "b",
                                 3},
                      BudgetCase{"WithEverySocketInUseTheNewOneIsRefused",
                                 4,
                                 1,
                                 {{0, 'a', true}, {0, 'b', true}, {0, 'c'}, {0, 'd'}},
                                 "",
                                 2,
                                 "cd"},

                      BudgetCase{"TheOldestOfAnyTableGoes",
                                 6,
                                 2,
                                 {{0, 'a'}, {1, 'b'}, {0, 'c'}, {1, 'd'}, {1, 'e'}},
                                 "ab",
                                 3},
                      BudgetCase{"AReturningClientGetsANewSocket",
                                 4,
                                 1,
                                 {{0, 'a'}, {0, 'b'}, {0, 'c'}, {0, 'a'}},
                                 "ab",
                                 2}));

// The same client in two tables is two clients, each with its own socket.
TEST(Budget, TablesKeepTheirOwnClients) {
  Tables t(100, 2);
  auto first = t.tables[0]->use(clientAddress('a'));
  auto second = t.tables[1]->use(clientAddress('a'));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value().entry().targetConn, second.value().entry().targetConn);
  EXPECT_EQ(t.budget.held(), 2u);
}

// An IPv4 client that reached a dual-stack socket is the same client as
// the same address seen as IPv4.
TEST(Budget, MappedAddressIsItsIpv4Client) {
  Tables t(100, 1);
  auto v4 = t.tables[0]->use(clientAddress('a'));
  auto mapped = t.tables[0]->use(
      udp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), clientAddress('a').port()));
  ASSERT_TRUE(v4.ok() && mapped.ok());
  EXPECT_EQ(v4.value().entry().targetConn, mapped.value().entry().targetConn);
  EXPECT_EQ(t.tables[0]->size(), 1u);
}

// A client socket is the process's own from its open until its reclaim;
// from then on its port rests toward the target if its client's last
// datagram came less than the rest ago, and the socket opened in its place
// is the process's own.
TEST(Budget, AReclaimedSocketsPortRestsAfterARecentDatagram) {
  Tables t(4, 1);  // the bound is 2
  const auto now = ClientTable::Clock::now();
  std::map<char, udp::endpoint> local;
  for (auto [client, lastUse] : {std::pair{'a', now - 2 * kPortRest}, std::pair{'b', now}}) {
    auto use = t.tables[0]->use(clientAddress(client), lastUse);
    ASSERT_TRUE(use.ok());
    local[client] = use.value().entry().targetConn->localAddress();
  }  // each goes idle, a first
  ClientPorts& ports = t.budget.ports();
  EXPECT_TRUE(ports.own(local['a']));
  EXPECT_FALSE(ports.resting(local['a'], kTarget));

  std::vector<ClientUse> holding;
  for (char client : std::string("cd")) {
    auto use = t.admit(0, client);  // c reclaims a, d reclaims b
    ASSERT_TRUE(use.ok());
    local[client] = use.value().entry().targetConn->localAddress();
    holding.push_back(std::move(use.value()));
  }
  EXPECT_FALSE(ports.own(local['a']));
  EXPECT_FALSE(ports.own(local['b']));
  EXPECT_FALSE(ports.resting(local['a'], kTarget)) << "idle for longer than the rest";
  EXPECT_TRUE(ports.resting(local['b'], kTarget));
  EXPECT_FALSE(ports.resting(local['b'], udp::endpoint(kTarget.address(), 10)));
  EXPECT_TRUE(ports.own(local['c']));
  EXPECT_TRUE(ports.own(local['d']));
  EXPECT_NE(local['d'], local['b']);
  EXPECT_EQ(ports.restingCount(), 1u);
}

// Out of descriptors below the bound: the open fails with a failure that
// calls for a reclaim, the reclaim takes the least recently used idle
// socket, and only when every socket is in use is there none to take.
TEST(Budget, OutOfDescriptorsCallsForAReclaim) {
  Tables t(100, 1);
  auto a = t.tables[0]->use(clientAddress('a'));
  auto b = t.tables[0]->use(clientAddress('b'));
  ASSERT_TRUE(a.ok() && b.ok());
  const auto aSocket = a.value().entry().targetConn;
  const auto bSocket = b.value().entry().targetConn;
  { auto done = std::move(a.value()); }  // a's exchange ends; b's goes on

  t.outOfDescriptors = true;
  auto c = t.tables[0]->use(clientAddress('c'));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(ClientTable::outOfDescriptors(c.failure()));
  EXPECT_EQ(t.tables[0]->size(), 2u);  // nothing stored for c

  auto reclaimed = t.budget.reclaimOldest();
  ASSERT_TRUE(reclaimed.has_value());
  EXPECT_EQ(reclaimed->socket, aSocket);
  EXPECT_FALSE(t.budget.reclaimOldest().has_value()) << "b is in use";
  closeOnItsLoop(std::move(*reclaimed));
  t.io.poll();
  EXPECT_FALSE(aSocket->isOpen());
  EXPECT_TRUE(bSocket->isOpen());

  t.outOfDescriptors = false;
  auto again = t.tables[0]->use(clientAddress('c'));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(t.budget.held(), 2u);
}

// One new client reclaims one socket at most: at the bound the open that
// follows the reclaim may still fail for lack of descriptors (another
// thread took the one freed), and then the client is refused rather than
// given a second socket of someone else's.
struct OneReclaimCase {
  std::string name;
  size_t limit;
  int failsLeft;  // opens that fail for lack of descriptors
  bool admitted;  // whether 'd' gets its socket
  std::string reclaimed;
  size_t held;
};

void PrintTo(const OneReclaimCase& c, std::ostream* os) {
  *os << c.name;
}

class OneReclaim : public ::testing::TestWithParam<OneReclaimCase> {};

TEST_P(OneReclaim, ANewClientTakesOneSocketAtMost) {
  const auto& c = GetParam();
  Tables t(c.limit, 1);
  std::map<char, std::shared_ptr<DeadlineSocket>> idle;
  for (char client : std::string("abc")) {
    auto use = t.admit(0, client);
    ASSERT_TRUE(use.ok());
    idle.emplace(client, use.value().entry().targetConn);
  }
  t.failsLeft = c.failsLeft;
  auto d = t.admit(0, 'd');
  EXPECT_EQ(d.ok(), c.admitted);
  std::string reclaimed;
  for (const auto& [client, socket] : idle)
    if (!socket->isOpen()) reclaimed += client;
  EXPECT_EQ(reclaimed, c.reclaimed);
  EXPECT_EQ(t.budget.held(), c.held);
}

INSTANTIATE_TEST_SUITE_P(Table, OneReclaim,
                         ::testing::Values(
                             // The bound is 3: a, b and c fill it.
                             OneReclaimCase{"AtTheBound", 6, 0, true, "a", 3},
                             OneReclaimCase{"AtTheBoundAndOutOfDescriptors", 6, 1, false, "a", 2},
                             // The bound is far: only the lack of descriptors calls for a reclaim.
                             OneReclaimCase{"OutOfDescriptorsBelowTheBound", 100, 1, true, "a", 3},
                             OneReclaimCase{"OutOfDescriptorsTwice", 100, 2, false, "a", 2}),
                         [](const auto& p) { return p.param.name; });

// Tables whose clients a, b, c, ... (count of them) have idle sockets on
// the loop `other`, which only the test runs: a worker that reclaims one
// waits there until the test lets it go.
void idleOnOther(Tables& t, const std::string& clients,
                 std::vector<std::shared_ptr<DeadlineSocket>>& sockets) {
  t.placeOnOther = true;
  for (char client : clients) {
    auto use = t.admit(0, client);
    ASSERT_TRUE(use.ok());
    sockets.push_back(use.value().entry().targetConn);
  }
}

// Lowers this process's descriptor limit to its lowest free descriptor, so
// that no descriptor is left until one is closed, and raises it again when
// it goes. The limit bounds descriptor numbers: a close below it frees one.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int lowest = ::dup(0);
    if (lowest < 0) return;
    ::close(lowest);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
  ~DescriptorsUsedUp() { restore(); }

  bool ok() const { return lowered_; }
  void restore() {
    if (std::exchange(lowered_, false)) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

// The shutdown takes the table's sockets while a worker waits for a
// reclaimed socket to close on another loop: the worker then opens
// nothing, so no socket is left that the shutdown did not close.
TEST(Budget, AClosedTableOpensNothingForAWorkerThatWasWaiting) {
  Tables t(6, 1);
  std::vector<std::shared_ptr<DeadlineSocket>> sockets;
  ASSERT_NO_FATAL_FAILURE(idleOnOther(t, "abc", sockets));

  Worker d(t, 0, 'd');
  // a has left the table: d now waits for the other loop to close it.
  ASSERT_TRUE(eventually([&] { return t.tables[0]->size() == 2; }));
  const int opensBefore = t.opens.load();
  size_t snapshot = 0;
  for (auto& loop : t.tables[0]->closeAll()) snapshot += loop.size();
  EXPECT_EQ(snapshot, 2u);  // b and c; a's is closing
  auto result = d.take();
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(t.opens.load(), opensBefore);
  EXPECT_EQ(t.tables[0]->size(), 2u);
  EXPECT_FALSE(sockets[0]->isOpen());
}

// The descriptor that the close of a reclaimed socket frees is taken by
// the next open of any thread. While a worker's reclaimed socket closes,
// another thread opens sockets for new clients of its own as fast as it
// can, out of descriptors: none of them takes the descriptor freed for the
// worker's client, which is admitted, and each of them is refused.
TEST(Budget, TheDescriptorAReclaimFreesGoesToItsClient) {
#if defined(__SANITIZE_ADDRESS__)
  // The address preset checks dynamic types too, through a pipe of its own,
  // and with no descriptor left it halts the process.
  GTEST_SKIP() << "the sanitizer needs a free descriptor of its own";
#endif
  Tables t(100, 1);  // far from the bound: only descriptors run out
  std::vector<std::shared_ptr<DeadlineSocket>> sockets;
  ASSERT_NO_FATAL_FAILURE(idleOnOther(t, "abc", sockets));
  DescriptorsUsedUp usedUp;
  ASSERT_TRUE(usedUp.ok());

  std::atomic<bool> stop{false};
  std::atomic<int> takers{0};
  std::thread hostile([&] {
    // Bounded in count as well, should the worker never finish.
    for (int i = 0; i < 1000000 && !stop.load(std::memory_order_acquire); ++i) {
      const auto client =
          udp::endpoint(asio::ip::make_address("127.0.0.2"), static_cast<uint16_t>(1 + i % 60000));
      if (t.tables[0]->use(client).ok()) takers.fetch_add(1);
    }
  });
  Worker d(t, 0, 'd');
  auto result = d.take();
  stop.store(true, std::memory_order_release);
  hostile.join();
  usedUp.restore();

  EXPECT_TRUE(result.ok()) << net::describe(result.failure());
  EXPECT_EQ(takers.load(), 0) << "another client's open took the descriptor freed for d";
  EXPECT_FALSE(sockets[0]->isOpen());
  EXPECT_TRUE(sockets[1]->isOpen());
  EXPECT_TRUE(sockets[2]->isOpen());
  EXPECT_EQ(t.tables[0]->size(), 3u);  // b, c and d
}

// Nothing serialises the admissions: while one worker waits for a loop to
// close the socket it reclaimed, a new client of another forwarder is
// admitted by another worker at once, and the first is admitted as soon
// as its socket is closed.
TEST(Budget, AWorkerWaitingForAReclaimHoldsUpNoOtherAdmission) {
  Tables t(100, 2);
  std::vector<std::shared_ptr<DeadlineSocket>> sockets;
  ASSERT_NO_FATAL_FAILURE(idleOnOther(t, "abc", sockets));
  t.failsLeft = 1;  // d's first open
  Worker d(t, 0, 'd');
  ASSERT_TRUE(eventually([&] { return t.tables[0]->idle() == 2; }));  // d waits for a

  Worker x(t, 1, 'x');  // runs no loop while it waits
  EXPECT_TRUE(eventually([&] { return x.done(); })) << "x waited for d's reclaim";
  EXPECT_FALSE(d.done());
  // d's socket is opened in a's place once the other loop closes it.
  EXPECT_TRUE(x.take().ok());
  EXPECT_TRUE(d.take().ok());
  EXPECT_FALSE(sockets[0]->isOpen());
  EXPECT_TRUE(sockets[1]->isOpen());
  EXPECT_EQ(t.budget.held(), 4u);  // b, c, d and x
}

// At the bound two workers reclaim at once, each its own socket, whose
// place goes to its client: the bound holds while both wait, and each
// client is admitted with one socket reclaimed.
TEST(Budget, WorkersAtTheBoundReclaimOneSocketEach) {
  Tables t(6, 1);  // the bound is 3
  std::vector<std::shared_ptr<DeadlineSocket>> sockets;
  ASSERT_NO_FATAL_FAILURE(idleOnOther(t, "abc", sockets));
  Worker d(t, 0, 'd');
  Worker e(t, 0, 'e');
  ASSERT_TRUE(eventually([&] { return t.tables[0]->idle() == 1; }));  // both wait
  EXPECT_EQ(t.budget.held(), 3u);
  EXPECT_TRUE(d.take().ok());
  EXPECT_TRUE(e.take().ok());
  EXPECT_FALSE(sockets[0]->isOpen());
  EXPECT_FALSE(sockets[1]->isOpen());
  EXPECT_TRUE(sockets[2]->isOpen());
  EXPECT_EQ(t.budget.held(), 3u);
}

// Exchanges that end put their entries on the idle list; once the limit has
// been lowered, the end of an exchange closes idle sockets until the tables
// are back within the new bound, the least recently used first.
TEST(Budget, AnExchangeThatEndsAboveTheBoundTrimsIdleSockets) {
  size_t limit = 100;
  ClientBudget budget([&limit] { return limit; });
  TestLoop io;
  auto table = ClientTable::make(
      budget, ClientTable::Loops{&io.loop}, [](size_t) { return size_t{0}; },
      [](runtime::EventLoop& loop) { return dialTarget(loop, kTarget); });
  std::vector<std::shared_ptr<DeadlineSocket>> sockets;
  std::vector<ClientUse> holding;
  for (char client : std::string("abcde")) {
    auto use = table->use(clientAddress(client));
    ASSERT_TRUE(use.ok());
    sockets.push_back(use.value().entry().targetConn);
    holding.push_back(std::move(use.value()));
  }
  EXPECT_EQ(table->idle(), 0u);
  // The bound is read anew for each new client: 'f' finds it at 2.
  limit = 4;
  EXPECT_FALSE(table->use(clientAddress('f')).ok());
  EXPECT_EQ(budget.held(), 5u) << "nothing is idle yet";

  holding.erase(holding.begin(), holding.begin() + 3);  // a, b and c end in that order
  io.poll();
  EXPECT_EQ(budget.held(), 2u);
  EXPECT_EQ(table->idle(), 0u);
  for (size_t i = 0; i < sockets.size(); ++i) EXPECT_EQ(sockets[i]->isOpen(), i >= 3) << i;

  holding.clear();  // d and e end within the bound: they stay, idle
  EXPECT_EQ(table->idle(), 2u);
  for (auto& loop : table->closeAll())
    for (auto& socket : loop) socket->close();
}

}  // namespace
}  // namespace vantrel::udp
