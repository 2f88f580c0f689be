// The hand-off of a client's exchanges to its reader: a send wakes the
// reader only when it sleeps, and only once; a reader that counts an
// exchange does not sleep; the deadline follows the last send and an
// exchange is overdue only past it; one caller starts the reader. However
// a send and the reader's sleep interleave, the exchange is answered: the
// reader stays awake or the sender nudges it.

#include "udp/reader_handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::udp {
namespace {

using std::chrono::milliseconds;

// One operation at t0 + ms and what it gives back: sent (1: nudge the
// reader), tryPark (1: sleep), ended (one exchange), awaiting (the count),
// overdue (the count at t0 + ms), deadline (that of a send at t0 + ms),
// full (at a bound of 2), start (1: the one to start it).
enum class Op { sent, tryPark, ended, awaiting, overdue, deadline, full, start };

struct Step {
  Op op;
  int ms = 0;
  uint32_t gives = 0;
};

struct HandoffCase {
  std::string name;
  std::vector<Step> steps;
};

void PrintTo(const HandoffCase& c, std::ostream* os) {
  *os << c.name;
}

class Transitions : public ::testing::TestWithParam<HandoffCase> {};

TEST_P(Transitions, GiveWhatTheOtherSideNeeds) {
  ReaderHandoff handoff;
  const Clock::time_point t0 = Clock::now();
  size_t i = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(i++);
    const Clock::time_point at = t0 + milliseconds(step.ms);
    switch (step.op) {
      case Op::sent:
        EXPECT_EQ(handoff.sent(at), step.gives != 0);
        break;
      case Op::tryPark:
        EXPECT_EQ(handoff.tryPark(), step.gives != 0);
        break;
      case Op::ended:
        handoff.ended(1);
        break;
      case Op::awaiting:
        EXPECT_EQ(handoff.awaiting(), step.gives);
        break;
      case Op::overdue:
        EXPECT_EQ(handoff.overdue(at), step.gives);
        break;
      case Op::deadline:
        EXPECT_EQ(handoff.deadline(), at + kExchangeDeadline);
        break;
      case Op::full:
        EXPECT_EQ(handoff.full(2), step.gives != 0);
        break;
      case Op::start:
        EXPECT_EQ(handoff.start(), step.gives != 0);
        break;
    }
  }
}

constexpr int kDeadlineMs = static_cast<int>(milliseconds(kExchangeDeadline).count());

INSTANTIATE_TEST_SUITE_P(
    Table, Transitions,
    ::testing::Values(
        HandoffCase{"AnAwakeReaderNeedsNoNudge",
                    {{Op::sent, 0, 0}, {Op::sent, 1, 0}, {Op::awaiting, 0, 2}}},
        HandoffCase{
            "ASleepingReaderIsNudgedOnce",
            {{Op::tryPark, 0, 1}, {Op::sent, 0, 1}, {Op::sent, 0, 0}, {Op::awaiting, 0, 2}}},
        HandoffCase{"ACountedExchangeKeepsTheReaderAwake",
                    {{Op::sent, 0, 0}, {Op::tryPark, 0, 0}, {Op::sent, 0, 0}}},
        HandoffCase{"AnsweredExchangesLetTheReaderSleepAgain",
                    {{Op::tryPark, 0, 1},
                     {Op::sent, 0, 1},
                     {Op::ended},
                     {Op::awaiting, 0, 0},
                     {Op::tryPark, 0, 1},
                     {Op::sent, 0, 1}}},
        HandoffCase{"TheDeadlineFollowsTheLastSend",
                    {{Op::sent, 0, 0}, {Op::deadline, 0}, {Op::sent, 500, 0}, {Op::deadline, 500}}},
        HandoffCase{"OverdueOnlyPastTheLastDeadline",
                    {{Op::sent, 0, 0},
                     {Op::sent, 500, 0},
                     {Op::overdue, kDeadlineMs - 1, 0},
                     {Op::overdue, kDeadlineMs + 499, 0},
                     {Op::overdue, kDeadlineMs + 500, 2}}},
        // A send just as the last deadline passes moves it: the new exchange
        // is not timed out with the old ones.
        HandoffCase{"ASendAtTheDeadlineIsNotOverdue",
                    {{Op::sent, 0, 0},
                     {Op::overdue, kDeadlineMs, 1},
                     {Op::sent, kDeadlineMs, 0},
                     {Op::overdue, kDeadlineMs, 0}}},
        // The reader starts with nothing to wait for and sleeps.
        HandoffCase{"BeforeAnySendNothingIsOverdue", {{Op::overdue, 0, 0}, {Op::tryPark, 0, 1}}},
        HandoffCase{"FullAtTheBoundUntilOneEnds",
                    {{Op::sent, 0, 0},
                     {Op::full, 0, 0},
                     {Op::sent, 0, 0},
                     {Op::full, 0, 1},
                     {Op::ended},
                     {Op::full, 0, 0}}},
        HandoffCase{"OnlyTheFirstStartsTheReader", {{Op::start, 0, 1}, {Op::start, 0, 0}}}),
    [](const auto& p) { return p.param.name; });

TEST(Handoff, BeforeAnySendTheDeadlineHasPassed) {
  ReaderHandoff handoff;
  EXPECT_LE(handoff.deadline(), Clock::now());
}

// A send (raise the count, take the sleep flag) against the reader's sleep
// (set the flag, look at the count), one placed inside the other where the
// seam lets it.
struct Interleaving {
  std::string name;
  enum { sendFirst, parkFirst, sendInsidePark, parkInsideSend } order;
  bool sleeps;
  bool nudges;
};

void PrintTo(const Interleaving& c, std::ostream* os) {
  *os << c.name;
}

class Interleavings : public ::testing::TestWithParam<Interleaving> {};

TEST_P(Interleavings, NeverLeaveAnExchangeUnanswered) {
  const Interleaving& c = GetParam();
  ReaderHandoff handoff;
  const Clock::time_point now = Clock::now();
  bool sleeps = false;
  bool nudges = false;
  switch (c.order) {
    case Interleaving::sendFirst:
      nudges = handoff.sent(now);
      sleeps = handoff.tryPark();
      break;
    case Interleaving::parkFirst:
      sleeps = handoff.tryPark();
      nudges = handoff.sent(now);
      break;
    case Interleaving::sendInsidePark:
      sleeps = handoff.tryPark([&] { nudges = handoff.sent(now); });
      break;
    case Interleaving::parkInsideSend:
      nudges = handoff.sent(now, [&] { sleeps = handoff.tryPark(); });
      break;
  }
  EXPECT_EQ(sleeps, c.sleeps);
  EXPECT_EQ(nudges, c.nudges);
  EXPECT_TRUE(!sleeps || nudges) << "the reader sleeps and nobody wakes it";
  EXPECT_EQ(handoff.awaiting(), 1u);
  // A spare nudge is spent: the reader sleeps again, and the next send
  // wakes it.
  handoff.ended(1);
  EXPECT_TRUE(handoff.tryPark());
  EXPECT_TRUE(handoff.sent(now));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Interleavings,
    ::testing::Values(
        Interleaving{"SendThenPark", Interleaving::sendFirst, false, false},
        Interleaving{"ParkThenSend", Interleaving::parkFirst, true, true},
        // Both see the other: a spare nudge, which is harmless.
        Interleaving{"SendBetweenFlagAndLook", Interleaving::sendInsidePark, false, true},
        Interleaving{"ParkBetweenCountAndFlag", Interleaving::parkInsideSend, false, false}),
    [](const auto& p) { return p.param.name; });

// The same on two threads released together, round after round: whichever
// order the hardware gives the four operations, the reader either counts
// the exchange, with its deadline, or is nudged.
TEST(Handoff, OnTwoThreadsNeverLeaveAnExchangeUnanswered) {
  constexpr uint32_t kRounds = 20000;
  const std::unique_ptr<ReaderHandoff[]> handoffs(new ReaderHandoff[kRounds]);
  std::vector<char> nudged(kRounds, 0);
  std::vector<char> slept(kRounds, 0);
  std::vector<char> stale(kRounds, 0);
  std::atomic<uint32_t> senderAt{0};
  std::atomic<uint32_t> readerAt{0};
  const Clock::time_point now = Clock::now();
  // Each side waits for the other to reach the round: both then act within
  // a few cycles of each other. On a busy machine it yields, and the round
  // still ends.
  const auto meet = [](std::atomic<uint32_t>& mine, const std::atomic<uint32_t>& theirs,
                       uint32_t round) {
    mine.store(round + 1, std::memory_order_release);
    for (int spins = 0; theirs.load(std::memory_order_acquire) < round + 1; ++spins)
      if (spins > 1000) std::this_thread::yield();
  };
  std::thread sender([&] {
    for (uint32_t r = 0; r < kRounds; ++r) {
      meet(senderAt, readerAt, r);
      nudged[r] = handoffs[r].sent(now + milliseconds(r));
    }
  });
  std::thread reader([&] {
    for (uint32_t r = 0; r < kRounds; ++r) {
      meet(readerAt, senderAt, r);
      slept[r] = handoffs[r].tryPark();
      if (!slept[r] && handoffs[r].awaiting() == 1 &&
          handoffs[r].deadline() != now + milliseconds(r) + kExchangeDeadline)
        stale[r] = 1;
    }
  });
  sender.join();
  reader.join();
  uint32_t unanswered = 0;
  uint32_t staleDeadlines = 0;
  for (uint32_t r = 0; r < kRounds; ++r) {
    if (slept[r] && !nudged[r]) ++unanswered;
    staleDeadlines += stale[r];
  }
  EXPECT_EQ(unanswered, 0u);
  EXPECT_EQ(staleDeadlines, 0u);
}

}  // namespace
}  // namespace vantrel::udp
