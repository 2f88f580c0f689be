// A placed relay counts once on the loop it was placed on, and only there,
// however it travels (moved along, posted to that loop, held by the relay's
// coroutine), and its count comes down exactly once on every way it can
// end, work dropped unrun with its loop included: a count that stays up or
// comes down twice would steer every later placement.

#include "tcp/relay_counts.h"

#include "fail_on_throw.h"
#include "runtime/async_op.h"
#include "runtime/event_loop.h"
#include "test_loop.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace vantrel::tcp {
namespace {

using namespace std::chrono_literals;

constexpr size_t kLoops = 3;
constexpr size_t kPlacedOn = 1;

enum class Ends {
  inPlace,
  afterMoves,
  inPostedWorkThatRuns,
  withPostedWorkDroppedByItsLoop,
  withTheCoroutineThatHoldsIt,
};

struct Case {
  std::string name;
  Ends ends;
};

// Only the loop placed on counts it.
void expectCounted(const RelayCounts& counts, size_t relays) {
  for (size_t i = 0; i < kLoops; ++i)
    EXPECT_EQ(counts.of(i), i == kPlacedOn ? relays : 0u) << "loop " << i;
}

// Holds the relay's place across a turn of the loop, as a relay's coroutine
// holds it across its dial.
asio::awaitable<void> holdForATurn(runtime::EventLoop& loop, PlacedRelay placed, bool* ended) {
  co_await runtime::asyncNextTurn(loop, asio::experimental::as_tuple(asio::use_awaitable));
  EXPECT_TRUE(placed.held());
  *ended = true;
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class PlacedRelayEnds : public ::testing::TestWithParam<Case> {};

TEST_P(PlacedRelayEnds, LowersItsLoopsCountOnce) {
  const Case& c = GetParam();
  RelayCounts counts(kLoops);
  // A second relay on the same loop, which stays: a count lowered twice
  // would show as none left.
  PlacedRelay staying(counts, kPlacedOn);
  {
    std::optional<PlacedRelay> placed;
    placed.emplace(counts, kPlacedOn);
    expectCounted(counts, 2);
    switch (c.ends) {
      case Ends::inPlace:
        placed.reset();
        break;
      case Ends::afterMoves: {
        PlacedRelay first(std::move(*placed));
        placed.reset();
        expectCounted(counts, 2);
        PlacedRelay second(std::move(first));
        expectCounted(counts, 2);
        break;
      }
      case Ends::inPostedWorkThatRuns: {
        TestLoop test;
        bool ran = false;
        test.loop.post([placed = std::move(*placed), &ran] { ran = true; });
        placed.reset();
        expectCounted(counts, 2);
        ASSERT_TRUE(test.runUntil([&] { return ran; }, 10s));
        break;
      }
      case Ends::withPostedWorkDroppedByItsLoop: {
        TestLoop test;
        test.loop.post([placed = std::move(*placed)] { FAIL() << "ran"; });
        placed.reset();
        expectCounted(counts, 2);
        break;  // the loop goes with the work still queued
      }
      case Ends::withTheCoroutineThatHoldsIt: {
        TestLoop test;
        bool ended = false;
        asio::co_spawn(test.loop.executor(), holdForATurn(test.loop, std::move(*placed), &ended),
                       testing::failOnThrow());
        placed.reset();
        test.poll();
        expectCounted(counts, 2);
        ASSERT_TRUE(test.runUntil([&] { return ended; }, 10s));
        test.poll();
        break;
      }
    }
  }
  expectCounted(counts, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlacedRelayEnds,
    ::testing::Values(Case{"InPlace", Ends::inPlace}, Case{"AfterMoves", Ends::afterMoves},
                      Case{"InPostedWorkThatRuns", Ends::inPostedWorkThatRuns},
                      Case{"WithPostedWorkDroppedByItsLoop", Ends::withPostedWorkDroppedByItsLoop},
                      Case{"WithTheCoroutineThatHoldsIt", Ends::withTheCoroutineThatHoldsIt}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace vantrel::tcp
