// The client table under the descriptor budget: below the bound every
// client keeps its socket; at it, the least recently used socket that no
// exchange uses, of whichever table, is closed for the new one; sockets in
// use are never taken; a failed open for lack of descriptors can be mended
// by a reclaim.

#include "net/failure.h"
#include "net/resolver_pool.h"
#include "runtime/event_loop.h"
#include "udp/client_table.h"
#include "udp/udp_open.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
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

struct Tables {
  explicit Tables(size_t limit, size_t count) : budget([limit] { return limit; }) {
    loop.own();
    for (size_t i = 0; i < count; ++i)
      tables.push_back(std::make_unique<ClientTable>(
          budget, ClientTable::Executors{loop.executor()}, [](size_t) { return size_t{0}; },
          [this](size_t, const asio::any_io_executor& executor)
              -> net::Result<std::shared_ptr<DeadlineSocket>> {
            if (outOfDescriptors)
              return net::Failure::socket("dial", "udp", std::nullopt, std::nullopt, "socket",
                                          std::make_error_code(std::errc::too_many_files_open));
            return dialTarget(executor, kTarget);
          }));
  }
  ~Tables() {
    for (auto& table : tables)
      for (auto& sockets : table->socketsByLoop())
        for (auto& socket : sockets) socket->close();
  }

  net::ResolverPool resolver;
  runtime::EventLoop loop{0, resolver};
  ClientBudget budget;
  std::vector<std::unique_ptr<ClientTable>> tables;
  bool outOfDescriptors = false;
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
  std::string reclaimed;  // clients whose first socket was closed, in order of name
  size_t held;            // client sockets held at the end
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
  for (const Step& step : c.steps) {
    auto use = t.tables[step.table]->use(clientAddress(step.client));
    ASSERT_TRUE(use.ok()) << net::describe(use.failure());
    first.emplace(step.client, use.value().entry().targetConn);
    if (step.held) holding.push_back(std::move(use.value()));
    // The closes of reclaimed sockets run on the loop.
    t.loop.poll();
  }
  std::string reclaimed;
  for (const auto& [client, socket] : first)
    if (!socket->isOpen()) reclaimed += client;
  EXPECT_EQ(reclaimed, c.reclaimed);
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
                      BudgetCase{"WithEverySocketInUseTheNewOneOpensAnyway",
                                 4,
                                 1,
                                 {{0, 'a', true}, {0, 'b', true}, {0, 'c'}},
                                 "",
                                 3},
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
  t.loop.poll();
  EXPECT_FALSE(aSocket->isOpen());
  EXPECT_TRUE(bSocket->isOpen());

  t.outOfDescriptors = false;
  auto again = t.tables[0]->use(clientAddress('c'));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(t.budget.held(), 2u);
}

}  // namespace
}  // namespace vantrel::udp
