#include "tcp/placement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::tcp {
namespace {

struct Case {
  std::string name;
  size_t local;
  std::vector<LoopLoad> loads;
  size_t expected;
};

class PlacementTest : public ::testing::TestWithParam<Case> {};

TEST_P(PlacementTest, ChoosesTheLoopThatServesBest) {
  const Case& c = GetParam();
  const Placement placement{1024};
  const size_t chosen =
      placement.choose(c.local, c.loads.size(), [&](size_t i) { return c.loads.at(i); });
  EXPECT_EQ(chosen, c.expected);
}

// busy in 1/1024: ~1000 is a loop that a bulk relay keeps busy, ~300 one
// that serves a ping-pong connection, 0 a loop asleep.
INSTANTIATE_TEST_SUITE_P(
    Loads, PlacementTest,
    ::testing::Values(Case{"AllIdleStaysLocal", 1, {{0, 0}, {0, 0}, {0, 0}}, 1},
                      Case{"OneLoopStaysLocal", 0, {{1000, 5}}, 0},
                      // A busy relay's loop passes the connection to one asleep, even
                      // when that one runs more relays that wait.
                      Case{"BulkLoopPassesToTheIdleOne", 0, {{1000, 1}, {0, 3}, {600, 1}}, 1},
                      Case{"BulkLoopPassesToTheLeastBusy", 2, {{700, 1}, {300, 1}, {1000, 1}}, 1},
                      Case{"LeastBusyTieGoesToFewerRelays", 0, {{1000, 1}, {0, 2}, {0, 1}}, 2},
                      // Within the margin the busy share is noise: relays decide.
                      Case{"SmallBusyDifferenceStaysLocal", 0, {{500, 2}, {300, 2}}, 0},
                      // A burst comes before any relay of it has made its loop busy.
                      Case{"BurstPacksTwoToALoop", 0, {{0, 1}, {0, 0}, {0, 0}}, 0},
                      Case{"BurstMovesPastTwo", 0, {{0, 2}, {0, 0}, {0, 1}}, 1},
                      Case{"FewRelaysOneApartStay", 1, {{0, 3}, {0, 4}}, 1},
                      Case{"FewRelaysTwoApartMove", 1, {{0, 2}, {0, 4}}, 0},
                      // Many relays: a difference within an eighth is not worth a post.
                      Case{"ManyRelaysWithinSlackStay", 0, {{400, 33}, {400, 30}}, 0},
                      Case{"ManyRelaysPastSlackMove", 0, {{400, 40}, {400, 30}}, 1},
                      // Fewer relays on a loop much busier is no better place.
                      Case{"FewerRelaysOnABusierLoopIsNoBetter", 0, {{200, 3}, {1000, 0}}, 0},
                      Case{"LeastBusyIsAlreadyLocal", 1, {{900, 0}, {100, 1}, {950, 0}}, 1}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
}  // namespace vantrel::tcp
