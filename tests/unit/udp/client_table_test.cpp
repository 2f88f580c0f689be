// The client table under the descriptor budget: below the bound every
// client keeps its socket; at it, the least recently used socket that no
// exchange uses, of whichever table, is closed for the new one; sockets in
// use are never taken, and with all in use the new client is refused and
// nothing is opened; a failed open for lack of descriptors is mended by one
// reclaim at most; a table closed for the shutdown opens nothing more.

#include "udp/client_table.h"
#include "fail_on_throw.h"
#include "net/failure.h"
#include "test_loop.h"
#include "udp/client_admit.h"
#include "udp/udp_open.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::udp {
namespace {

using asio::ip::udp;
using vantrel::testing::failOnThrow;

// Clients are named by a letter; each has its own port on loopback.
udp::endpoint clientAddress(char name) {
  return udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(40000 + name));
}

// Nothing listens there; a connected UDP socket needs no peer.
const udp::endpoint kTarget(asio::ip::make_address("127.0.0.1"), 9);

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
            if (outOfDescriptors || failsLeft > 0) {
              if (failsLeft > 0) --failsLeft;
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

  // Admits the client as a worker does and runs both loops until that is
  // done.
  net::Result<ClientUse> admit(size_t table, char client) {
    std::optional<net::Result<ClientUse>> result;
    asio::co_spawn(io.get_executor(), admitInto(tables[table], clientAddress(client), result),
                   failOnThrow());
    runUntil([&] { return result.has_value(); });
    return std::move(*result);
  }

  static asio::awaitable<void> admitInto(std::shared_ptr<ClientTable> table, udp::endpoint client,
                                         std::optional<net::Result<ClientUse>>& result) {
    result.emplace(co_await admitClient(std::move(table), client, ClientTable::Clock::now()));
  }

  template <typename Done>
  void runUntil(Done done) {
    for (int turn = 0; turn < 100 && !done(); ++turn) pollBoth();
    pollBoth();  // the closes posted on the way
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
  int failsLeft = 0;
  int opens = 0;
};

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
    const int opensBefore = t.opens;
    auto use = t.admit(step.table, step.client);
    if (!use) {
      EXPECT_TRUE(ClientTable::outOfDescriptors(use.failure())) << net::describe(use.failure());
      EXPECT_EQ(t.opens, opensBefore) << "opened a socket at the bound";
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

// The shutdown takes the table's sockets while a worker waits for a
// reclaimed socket to close on another loop: the worker then opens
// nothing, so no socket is left that the shutdown did not close.
TEST(Budget, AClosedTableOpensNothingForAWorkerThatWasWaiting) {
  Tables t(6, 1);
  t.placeOnOther = true;  // the reclaimed socket lives on the other loop
  std::vector<std::shared_ptr<DeadlineSocket>> sockets;
  for (char client : std::string("abc")) {
    auto use = t.admit(0, client);
    ASSERT_TRUE(use.ok());
    sockets.push_back(use.value().entry().targetConn);
  }

  std::optional<net::Result<ClientUse>> result;
  asio::co_spawn(t.io.get_executor(), Tables::admitInto(t.tables[0], clientAddress('d'), result),
                 failOnThrow());
  t.io.poll();  // the worker now waits for the other loop to close a's socket
  ASSERT_FALSE(result.has_value());
  const int opensBefore = t.opens;

  size_t snapshot = 0;
  for (auto& loop : t.tables[0]->closeAll()) snapshot += loop.size();
  EXPECT_EQ(snapshot, 2u);  // b and c; a's is closing
  t.runUntil([&] { return result.has_value(); });
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->ok());
  EXPECT_EQ(t.opens, opensBefore);
  EXPECT_EQ(t.tables[0]->size(), 2u);
  EXPECT_FALSE(sockets[0]->isOpen());
}

// Another worker opens a socket for a client of its own while this one
// waits for its reclaimed socket to close, and so takes the descriptor
// freed for it: then, and only then, this client may reclaim once more.
TEST(Budget, ADescriptorTakenMeanwhileCallsForOneMoreReclaim) {
  Tables t(100, 1);
  t.placeOnOther = true;  // the reclaimed sockets live on the other loop
  std::vector<std::shared_ptr<DeadlineSocket>> sockets;
  for (char client : std::string("abc")) {
    auto use = t.admit(0, client);
    ASSERT_TRUE(use.ok());
    sockets.push_back(use.value().entry().targetConn);
  }
  t.failsLeft = 1;  // d's first open
  std::optional<net::Result<ClientUse>> result;
  asio::co_spawn(t.io.get_executor(), Tables::admitInto(t.tables[0], clientAddress('d'), result),
                 failOnThrow());
  t.io.poll();  // d waits for a's socket to close
  ASSERT_FALSE(result.has_value());
  auto e = t.tables[0]->use(clientAddress('e'));  // takes the descriptor
  ASSERT_TRUE(e.ok());
  t.failsLeft = 1;  // so d's open after the reclaim fails
  t.runUntil([&] { return result.has_value(); });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
  EXPECT_FALSE(sockets[0]->isOpen());
  EXPECT_FALSE(sockets[1]->isOpen());
  EXPECT_TRUE(sockets[2]->isOpen());
  EXPECT_EQ(t.budget.held(), 3u);  // c, d and e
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
