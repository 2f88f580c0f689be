/*
 * Feeds made-up accept times to the pace detector and checks its verdict after the last one. Each
 * case is a list of bursts, which the loop expands into single time points in rising order. No
 * real clock is read, so the result does not depend on how fast the test runs.
 */
#include "tcp/accept_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using vantrel::tcp::AcceptPace;

// A burst: count accepts spread evenly over span, starting at start.
struct Burst {
  milliseconds start;
  unsigned count;
  milliseconds span;
};

struct PaceCase {
  std::string name;
  std::vector<Burst> bursts;
  bool busyAtLast;  // the verdict after the last accept
};

TEST(AcceptPace, TellsABusyListenerFromAnOrdinaryOne) {
  // Taken from the class, so the rows at and just below the threshold follow it if it changes.
  constexpr unsigned busy = AcceptPace::kBusyAccepts;
  const PaceCase cases[] = {
      {"a few accepts", {{milliseconds(0), 10, milliseconds(90)}}, false},
      {"one short of busy in a window", {{milliseconds(0), busy - 1, milliseconds(99)}}, false},
      {"busy within one window", {{milliseconds(0), busy, milliseconds(99)}}, true},
      {"the window after a busy one",
       {{milliseconds(0), busy, milliseconds(99)}, {milliseconds(150), 1, milliseconds(0)}},
       true},
      {"a quiet window ends it",
       {{milliseconds(0), busy, milliseconds(99)},
        {milliseconds(150), 1, milliseconds(0)},
        {milliseconds(260), 1, milliseconds(0)}},
       false},
      {"a gap of a whole window ends it",
       {{milliseconds(0), busy, milliseconds(99)}, {milliseconds(300), 1, milliseconds(0)}},
       false},
      {"the same count spread over two windows",
       {{milliseconds(0), busy, milliseconds(199)}},
       false},
      {"a steady 2,000 a second", {{milliseconds(0), 2000, milliseconds(1000)}}, true},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, so no accepts carry over from the row before.
    AcceptPace pace;
    const AcceptPace::Clock::time_point origin{std::chrono::hours(1)};
    bool last = false;
    for (const auto& b : c.bursts) {
      for (unsigned i = 0; i < b.count; ++i) {
        // Dividing by count - 1 puts the first accept at start and the last exactly at start +
        // span: 10 accepts over 90 ms fall 10 ms apart. A single accept would divide by zero, so
        // it gets no offset.
        const auto step = b.count > 1 ? microseconds(b.span) * i / (b.count - 1) : microseconds(0);
        last = pace.busyAfterAccept(origin + b.start + step);
      }
    }
    EXPECT_EQ(last, c.busyAtLast) << c.name;
  }
}

}  // namespace
