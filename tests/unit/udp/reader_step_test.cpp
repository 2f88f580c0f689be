// The reader's next step from what it knows: a closed socket ends every
// waiting exchange whatever else holds; a kept refusal goes to an awaiting
// exchange, and only once the console has room; with nothing awaiting the
// reader sleeps once the last deadline passed and watches the socket
// before; the first exchange waits for the reply's arrival, the others
// read. The clock and the console's lock are asked only where the step
// depends on them, so the busy path asks neither.

#include "udp/reader_step.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vantrel::udp {
namespace {

struct StepCase {
  std::string name;
  ReaderKnows knows;
  bool deadlinePassed;
  bool consoleRoom;
  ReaderStep step;
  bool asksClock;
  bool asksConsole;
};

void PrintTo(const StepCase& c, std::ostream* os) {
  *os << c.name;
}

struct Asked {
  bool clock = false;
  bool console = false;
};

ReaderStep decide(const ReaderKnows& knows, bool deadlinePassed, bool consoleRoom, Asked& asked) {
  return nextStep(
      knows,
      [&] {
        asked.clock = true;
        return deadlinePassed;
      },
      [&] {
        asked.console = true;
        return consoleRoom;
      });
}

class Steps : public ::testing::TestWithParam<StepCase> {};

TEST_P(Steps, FollowWhatTheReaderKnows) {
  const StepCase& c = GetParam();
  Asked asked;
  EXPECT_EQ(decide(c.knows, c.deadlinePassed, c.consoleRoom, asked), c.step);
  EXPECT_EQ(asked.clock, c.asksClock);
  EXPECT_EQ(asked.console, c.asksConsole);
}

using enum ReaderStep;

// Columns: open, refusal kept, awaiting, fresh; deadline passed, console
// room; the step, and whether it asked the clock and the console.
INSTANTIATE_TEST_SUITE_P(
    Table, Steps,
    ::testing::Values(StepCase{"ClosedEndsEveryExchangeWhateverElseHolds",
                               {false, true, true, true},
                               true,
                               false,
                               endAll,
                               false,
                               false},
                      StepCase{"ClosedWithNothingAwaiting",
                               {false, false, false, false},
                               false,
                               true,
                               endAll,
                               false,
                               false},
                      StepCase{"AKeptRefusalGoesToTheOldestExchange",
                               {true, true, true, false},
                               false,
                               true,
                               endRefused,
                               false,
                               true},
                      StepCase{"AKeptRefusalWaitsForTheConsole",
                               {true, true, true, false},
                               false,
                               false,
                               waitForConsole,
                               false,
                               true},
                      StepCase{"AKeptRefusalComesBeforeTheFirstArrival",
                               {true, true, true, true},
                               false,
                               true,
                               endRefused,
                               false,
                               true},
                      // Nobody owns the refusal yet: it waits for the next exchange.
                      StepCase{"ARefusalWithNothingAwaitingIsKept",
                               {true, true, false, false},
                               false,
                               false,
                               watch,
                               true,
                               false},
                      StepCase{"ARefusalKeptPastTheDeadline",
                               {true, true, false, false},
                               true,
                               false,
                               park,
                               true,
                               false},
                      StepCase{"IdlePastTheDeadlineSleeps",
                               {true, false, false, false},
                               true,
                               true,
                               park,
                               true,
                               false},
                      StepCase{"RecentlyBusyWatchesTheSocket",
                               {true, false, false, false},
                               false,
                               true,
                               watch,
                               true,
                               false},
                      StepCase{"AStartedReaderWithNothingSentSleeps",
                               {true, false, false, true},
                               true,
                               true,
                               park,
                               true,
                               false},
                      StepCase{"TheFirstExchangeWaitsForItsArrival",
                               {true, false, true, true},
                               true,
                               false,
                               firstArrival,
                               false,
                               false},
                      StepCase{"AwaitingReadsWithoutAskingAnything",
                               {true, false, true, false},
                               true,
                               false,
                               receive,
                               false,
                               false}),
    [](const auto& p) { return p.param.name; });

// The reader asks for the clock and the console only where the step
// depends on them, whatever it knows: a closed socket asks nothing, the
// clock is read only with nothing awaiting, the console's lock taken only
// for a refusal that is due.
TEST(StepLooks, AskOnlyWhatTheStepDependsOn) {
  for (int bits = 0; bits < 64; ++bits) {
    const ReaderKnows knows{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    const bool deadlinePassed = (bits & 16) != 0;
    const bool consoleRoom = (bits & 32) != 0;
    Asked asked;
    const ReaderStep step = decide(knows, deadlinePassed, consoleRoom, asked);
    SCOPED_TRACE(bits);
    EXPECT_EQ(asked.clock, knows.open && !knows.awaiting);
    EXPECT_EQ(asked.console, knows.open && knows.refusalKept && knows.awaiting);
    // A refusal is printed only for an exchange that owns it.
    if (step == endRefused || step == waitForConsole) {
      EXPECT_TRUE(knows.awaiting);
    }
    // The reader sleeps or watches only when no exchange is left unread.
    if (step == park || step == watch) {
      EXPECT_FALSE(knows.awaiting);
    }
  }
}

}  // namespace
}  // namespace vantrel::udp
