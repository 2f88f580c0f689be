// The registry the shutdown closes: registrations in order until the
// shutdown takes the list, and refused from then on, so that a listener that
// comes late is closed by its own forwarder.

#include "runtime/listener_registry.h"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <deque>
#include <string>
#include <vector>

namespace vantrel::runtime {
namespace {

// 'a': a registration; 't': the shutdown takes the list.
struct RegistryCase {
  std::string name;
  std::string steps;
  std::vector<bool> accepted;      // per 'a', in order
  std::vector<size_t> firstTaken;  // what the first 't' gets: indices of 'a'
};

void PrintTo(const RegistryCase& c, std::ostream* os) {
  *os << c.name;
}

class Registry : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(Registry, KeepsOrderAndRefusesAfterTheShutdownTookIt) {
  const auto& c = GetParam();
  asio::io_context loop(1);
  std::deque<asio::ip::tcp::acceptor> acceptors;
  ListenerRegistry registry;
  std::vector<bool> accepted;
  std::vector<RegisteredListener> firstTaken;
  bool taken = false;
  for (char step : c.steps) {
    if (step == 'a') {
      acceptors.emplace_back(loop);
      accepted.push_back(registry.add({loop.get_executor(), &acceptors.back()}));
    } else {
      auto list = registry.takeForShutdown();
      if (!taken) firstTaken = list;
      taken = true;
    }
  }
  EXPECT_EQ(accepted, c.accepted);
  ASSERT_EQ(firstTaken.size(), c.firstTaken.size());
  for (size_t i = 0; i < firstTaken.size(); ++i) {
    EXPECT_EQ(firstTaken[i].listener, &acceptors[c.firstTaken[i]]) << "position " << i;
    EXPECT_TRUE(firstTaken[i].executor == asio::any_io_executor(loop.get_executor()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Registry,
    ::testing::Values(RegistryCase{"NothingRegistered", "t", {}, {}},
                      RegistryCase{"InRegistrationOrder", "aaat", {true, true, true}, {0, 1, 2}},
                      RegistryCase{"LateOnesRefused", "aataa", {true, true, false, false}, {0, 1}},
                      RegistryCase{"RefusedWhenTakenEmpty", "ta", {false}, {}},
                      RegistryCase{"SecondTakeChangesNothing", "atat", {true, false}, {0}}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace vantrel::runtime
