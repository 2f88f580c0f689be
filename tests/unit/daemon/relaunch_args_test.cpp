#include "daemon/relaunch_args.h"
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::daemon {
namespace {

using Args = std::vector<std::string>;

struct SwitchCase {
  const char* arg;
  bool names;
};

class NamesBackgroundSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(NamesBackgroundSwitch, Classifies) {
  EXPECT_EQ(namesBackgroundSwitch(GetParam().arg), GetParam().names) << GetParam().arg;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NamesBackgroundSwitch,
    ::testing::Values(SwitchCase{"-d", true}, SwitchCase{"--d", true}, SwitchCase{"-d=true", true},
                      SwitchCase{"--d=1", true}, SwitchCase{"-d=false", true},
                      SwitchCase{"-d=", true}, SwitchCase{"--d=a=b", true}, SwitchCase{"d", false},
                      SwitchCase{"-", false}, SwitchCase{"--", false}, SwitchCase{"", false},
                      SwitchCase{"---d", false}, SwitchCase{"-dd", false}, SwitchCase{"-D", false},
                      SwitchCase{"-d ", false}, SwitchCase{"-c", false}, SwitchCase{"-c=-d", false},
                      SwitchCase{"x-d", false}, SwitchCase{"-=d", false}));

// The arguments go through the real option parser first, so that the
// positions it reports for -c values are the ones the relaunch sees.
struct RelaunchCase {
  const char* name;
  Args args;
  Args expected;
};

class RelaunchArgs : public ::testing::TestWithParam<RelaunchCase> {};

TEST_P(RelaunchArgs, DropsTheSwitchOnly) {
  const auto& c = GetParam();
  const cli::CommandLine line = cli::parseCommandLine(c.args);
  ASSERT_EQ(line.outcome, cli::CommandLine::Outcome::run);
  ASSERT_TRUE(line.daemon);
  EXPECT_EQ(relaunchArgs(c.args, line.configValuePositions), c.expected);

  // The relaunched instance must never run in the background again.
  const cli::CommandLine again = cli::parseCommandLine(c.expected);
  EXPECT_EQ(again.outcome, cli::CommandLine::Outcome::run);
  EXPECT_FALSE(again.daemon);
  EXPECT_EQ(again.configPath, line.configPath);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelaunchArgs,
    ::testing::Values(
        RelaunchCase{"Alone", {"-d"}, {}},
        RelaunchCase{"BeforeConfig", {"-d", "-c", "other.conf"}, {"-c", "other.conf"}},
        RelaunchCase{"BetweenConfigAndExtra",
                     {"-c", "other.conf", "-d", "extra"},
                     {"-c", "other.conf", "extra"}},
        RelaunchCase{"WithTrueValue", {"-d=true"}, {}}, RelaunchCase{"DoubleDash", {"--d"}, {}},
        RelaunchCase{"DoubleDashWithValue", {"--d=1"}, {}},
        RelaunchCase{"OffThenOn", {"-d=false", "-c", "a.conf", "-d=T"}, {"-c", "a.conf"}},
        RelaunchCase{"Repeated", {"-d", "--d", "-d=1", "-c=x.conf"}, {"-c=x.conf"}},
        // A configuration file named like the switch is a value, not the switch.
        RelaunchCase{"ConfigNamedLikeSwitch", {"-c", "-d", "-d"}, {"-c", "-d"}},
        RelaunchCase{"ConfigNamedLikeSwitchLast", {"-d", "--c", "--d=1"}, {"--c", "--d=1"}},
        RelaunchCase{"ConfigNamedLikeSwitchTwice",
                     {"-c", "-d", "-d", "-c", "--d"},
                     {"-c", "-d", "-c", "--d"}},
        RelaunchCase{"ConfigValueInSameArgument", {"-d", "-c=-d"}, {"-c=-d"}},
        // After the options end nothing is interpreted, but the switch is
        // still left out wherever it stands.
        RelaunchCase{"AfterNonOption", {"-d", "extra", "-d", "x", "--d=0"}, {"extra", "x"}},
        RelaunchCase{"AfterDoubleDash", {"-d", "--", "-d", "-c", "x"}, {"--", "-c", "x"}},
        RelaunchCase{"AfterLoneDash", {"-d", "-", "--d"}, {"-"}},
        // A -c after the options end took no value, so what follows it is
        // left out as well.
        RelaunchCase{"UnparsedConfigFlag", {"-d", "extra", "-c", "-d"}, {"extra", "-c"}},
        RelaunchCase{"OthersUnchanged",
                     {"-d", "extra", "-dd", "---d", "", "d", "-c=-d"},
                     {"extra", "-dd", "---d", "", "d", "-c=-d"}}),
    [](const auto& test) { return test.param.name; });

// Positions are taken as given, also where they disagree with a parse.
TEST(RelaunchArgsPositions, KeepOnlyTheNamedPositions) {
  const Args args = {"-d", "-d", "--d", "x"};
  EXPECT_EQ(relaunchArgs(args, {}), (Args{"x"}));
  EXPECT_EQ(relaunchArgs(args, {1}), (Args{"-d", "x"}));
  EXPECT_EQ(relaunchArgs(args, {0, 2}), (Args{"-d", "--d", "x"}));
  EXPECT_EQ(relaunchArgs(args, {7}), (Args{"x"}));
  EXPECT_EQ(relaunchArgs({}, {}), Args{});
}

}  // namespace
}  // namespace vantrel::daemon
