/*
 * Checks how a text of two ports becomes a range, how that range is split among a number of loops,
 * and how one loop's slice is set aside for a time once it has run out. The first two parts are
 * tables of input and wanted result, where an empty optional stands for a refusal. The last passes
 * its time points in by hand, so no test sleeps.
 */
#include "net/port_slice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using vantrel::net::kMinPortSlice;
using vantrel::net::LocalPorts;
using vantrel::net::parsePortRange;
using vantrel::net::PortRange;
using vantrel::net::sliceOf;

struct ParseCase {
  std::string_view text;
  std::optional<PortRange> want;
};

TEST(PortRangeText, ParsesWhatTheKernelWritesAndRejectsTheRest) {
  const ParseCase cases[] = {
      {"32768\t60999\n", PortRange{32768, 60999}},
      {"1024 65535", PortRange{1024, 65535}},
      {"  40000 \t 40000 \n\n", PortRange{40000, 40000}},
      {"", std::nullopt},
      {"32768", std::nullopt},
      {"32768\t", std::nullopt},
      {"32768-60999", std::nullopt},
      {"60999 32768", std::nullopt},  // low above high
      {"0 100", std::nullopt},
      {"1024 65536", std::nullopt},
      {"1024 2048 4096", std::nullopt},
      {"-1 2048", std::nullopt},
      {"1024 2048x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePortRange(c.text), c.want) << "text: " << c.text;
}

struct SliceCase {
  PortRange whole;
  // Counted from zero, so it must stay below count: index 4 of 4 is refused.
  size_t index;
  size_t count;
  std::optional<PortRange> want;
};

TEST(PortSlice, SplitsTheRangeIntoEqualSlicesTheLastTakingTheRest) {
  const SliceCase cases[] = {
      // Debian's default range over 4 loops: 28,232 ports, 7,058 each.
      {{32768, 60999}, 0, 4, PortRange{32768, 39825}},
      {{32768, 60999}, 1, 4, PortRange{39826, 46883}},
      {{32768, 60999}, 3, 4, PortRange{53942, 60999}},
      // 1,000 ports over 3: 333, 333 and 334.
      {{1000, 1999}, 1, 3, PortRange{1333, 1665}},
      {{1000, 1999}, 2, 3, PortRange{1666, 1999}},
      // The top of the port space is reached without overflow.
      {{65535 - 2 * kMinPortSlice + 1, 65535}, 1, 2, PortRange{65535 - kMinPortSlice + 1, 65535}},
      // Exactly the narrowest slice allowed, and one port fewer.
      {{10000, 10000 + 2 * kMinPortSlice - 1}, 0, 2, PortRange{10000, 10000 + kMinPortSlice - 1}},
      {{10000, 10000 + 2 * kMinPortSlice - 2}, 0, 2, std::nullopt},
      // No slices: one loop, an index past the end, no loops.
      {{32768, 60999}, 0, 1, std::nullopt},
      {{32768, 60999}, 4, 4, std::nullopt},
      {{32768, 60999}, 0, 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sliceOf(c.whole, c.index, c.count), c.want)
        << c.whole.low << "-" << c.whole.high << " slice " << c.index << " of " << c.count;
}

TEST(PortSlice, SlicesCoverTheWholeRangeWithoutOverlap) {
  // Most of these counts do not divide the 28,232 ports evenly: over 3, two slices get 9,410 and
  // the last 9,412; over 64, each gets 441 and the last 449.
  for (const size_t count : {2u, 3u, 7u, 15u, 64u}) {
    const PortRange whole{32768, 60999};
    // The port at which the coming slice must start. Comparing it with each slice's low end
    // catches a gap as well as an overlap.
    unsigned next = whole.low;
    for (size_t i = 0; i < count; ++i) {
      const auto slice = sliceOf(whole, i, count);
      // Must stop the test here, since the lines below dereference the slice.
      ASSERT_TRUE(slice) << i << " of " << count;
      EXPECT_EQ(slice->low, next) << i << " of " << count;
      EXPECT_GE(unsigned{slice->high} - slice->low + 1, kMinPortSlice);
      next = unsigned{slice->high} + 1;
    }
    // The last slice has to end at 60999 exactly, leaving next at 61000; a dropped remainder would
    // show up here.
    EXPECT_EQ(next, unsigned{whole.high} + 1) << count;
  }
}

TEST(LocalPorts, WholeRangeForAWhileAfterTheSliceRanOut) {
  using Clock = LocalPorts::Clock;
  const PortRange slice{40000, 40999};
  LocalPorts ports(slice);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(ports.forConnect(t0), slice);
  ports.ranOut(t0);
  // An empty result tells the caller to connect on the whole range, even at the very instant the
  // slice ran out.
  EXPECT_EQ(ports.forConnect(t0), std::nullopt);
  EXPECT_EQ(ports.forConnect(t0 + LocalPorts::kWholeRangeFor / 2), std::nullopt);
  // The period excludes its end: at exactly kWholeRangeFor after ranOut the slice is handed out
  // again, without any call to reset it.
  EXPECT_EQ(ports.forConnect(t0 + LocalPorts::kWholeRangeFor), slice);
  // A loop without a slice always connects on the whole range.
  EXPECT_EQ(LocalPorts().forConnect(t0), std::nullopt);
}

}  // namespace
