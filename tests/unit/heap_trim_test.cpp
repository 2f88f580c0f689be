// When the heap is trimmed: only after a burst of work, and only once the
// burst has been quiet for the time given, once per burst.

#include "runtime/heap_trim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::runtime {
namespace {

using Clock = HeapTrimAfterBurst::Clock;
using std::chrono::milliseconds;

// A step: `work` units begin at `at` ms, then the owner is idle at `idleAt`
// ms (negative: not idle in this step).
struct Step {
  int work;
  int at;
  int idleAt;
};

struct TrimCase {
  std::string name;
  std::vector<Step> steps;
  int trims;
};

void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << c.name;
}

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, HappensOnceABurstIsQuiet) {
  int trims = 0;
  // A burst is 100 units; quiet is 3 s.
  HeapTrimAfterBurst trimmer(100, std::chrono::seconds(3), [&] { ++trims; });
  const auto start = Clock::now();
  for (const auto& step : GetParam().steps) {
    for (int i = 0; i < step.work; ++i) trimmer.noteWork(start + milliseconds(step.at));
    if (step.idleAt >= 0) trimmer.onIdle(start + milliseconds(step.idleAt));
  }
  EXPECT_EQ(trims, GetParam().trims);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Trim,
    ::testing::Values(TrimCase{"NoWorkNoTrim", {{0, 0, 5000}, {0, 0, 9000}}, 0},
                      TrimCase{"SmallWorkNoTrim", {{99, 0, 5000}, {0, 0, 9000}}, 0},
                      TrimCase{"BurstTrimmedWhenQuiet", {{100, 0, 3000}}, 1},
                      TrimCase{"NotWhileStillBusy", {{100, 0, 1000}, {0, 0, 2999}}, 0},
                      TrimCase{"BusyThenQuiet", {{100, 0, 1000}, {0, 0, 2000}, {0, 0, 3000}}, 1},
                      TrimCase{
                          "LaterWorkPutsItOff", {{100, 0, 1000}, {1, 2500, 3000}, {0, 0, 5500}}, 1},
                      TrimCase{"OncePerBurst", {{100, 0, 3000}, {0, 0, 4000}, {0, 0, 9000}}, 1},
                      TrimCase{"SecondBurstSecondTrim", {{100, 0, 3000}, {100, 4000, 7000}}, 2},
                      TrimCase{"WorkAddsUpAcrossSteps", {{60, 0, 1000}, {40, 1500, 4500}}, 1}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace vantrel::runtime
