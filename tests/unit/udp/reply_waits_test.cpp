// The bounds on datagrams held until their socket has room: each client is
// held to its own bound and all of them to the process's; a refused
// datagram takes nothing, and the places of datagrams that went out serve
// the next ones.

#include "udp/reply_waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::udp {
namespace {

// One step: client c asks for a place ('+') or its oldest waiting exchange
// ends ('-').
struct Step {
  char client;
  char what;
};

struct WaitCase {
  std::string name;
  std::vector<Step> steps;
  std::string granted;  // for each '+', in order: 'y' granted, 'n' refused
};

void PrintTo(const WaitCase& c, std::ostream* os) {
  *os << c.name;
}

class Waits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(Waits, HoldEachClientAndTheProcessToTheirBounds) {
  // Three in the process, two per client.
  ReplyWaits waits(3, 2);
  std::map<char, std::atomic<uint32_t>> counters;
  std::map<char, std::deque<ReplyWait>> held;
  std::string granted;
  for (const Step& step : GetParam().steps) {
    if (step.what == '-') {
      auto& mine = held[step.client];
      ASSERT_FALSE(mine.empty());
      mine.pop_front();
      continue;
    }
    auto wait = waits.take(counters[step.client]);
    granted += wait ? 'y' : 'n';
    if (wait) held[step.client].push_back(std::move(*wait));
  }
  EXPECT_EQ(granted, GetParam().granted);
  size_t total = 0;
  for (auto& [client, mine] : held) {
    EXPECT_EQ(counters[client].load(), mine.size()) << client;
    total += mine.size();
  }
  EXPECT_EQ(waits.waiting(), total);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Waits,
    ::testing::Values(
        WaitCase{"OneClientStopsAtItsOwnBound", {{'a', '+'}, {'a', '+'}, {'a', '+'}}, "yyn"},
        WaitCase{"AnEndedWaitMakesRoom", {{'a', '+'}, {'a', '+'}, {'a', '-'}, {'a', '+'}}, "yyy"},
        WaitCase{"TheProcessStopsAtItsBound",
                 {{'a', '+'}, {'a', '+'}, {'b', '+'}, {'b', '+'}, {'c', '+'}},
                 "yyynn"},
        // A client refused by the process's bound keeps no place of its own.
        WaitCase{
            "ARefusalTakesNothing",
            {{'a', '+'}, {'a', '+'}, {'b', '+'}, {'c', '+'}, {'a', '-'}, {'c', '+'}, {'c', '+'}},
            "yyynyn"}),
    [](const auto& p) { return p.param.name; });

// Takers on several threads at once never pass the process's bound.
TEST(Waits, RacingTakersStayWithinTheBound) {
  constexpr size_t kMost = 64;
  ReplyWaits waits(kMost, 1000);
  std::atomic<uint32_t> client{0};
  std::atomic<size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto wait = waits.take(client);
        const size_t now = waits.waiting();
        size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), kMost);
  EXPECT_EQ(waits.waiting(), 0u);
  EXPECT_EQ(client.load(), 0u);
}

}  // namespace
}  // namespace vantrel::udp
