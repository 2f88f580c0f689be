// The command line: options, their values, help requests and every error.

#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::cli {
namespace {

using Args = std::vector<std::string>;
using Outcome = CommandLine::Outcome;

struct RunCase {
  Args args;
  std::string configPath;
  bool daemon;
  std::vector<size_t> configValuePositions;
};

void PrintTo(const RunCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << '[' << a << ']';
}

class Run : public ::testing::TestWithParam<RunCase> {};

TEST_P(Run, GivesPathSwitchAndValuePositions) {
  const auto& c = GetParam();
  const CommandLine line = parseCommandLine(c.args);
  ASSERT_EQ(line.outcome, Outcome::run) << line.message;
  EXPECT_EQ(line.configPath, c.configPath);
  EXPECT_EQ(line.daemon, c.daemon);
  EXPECT_EQ(line.configValuePositions, c.configValuePositions);
  EXPECT_EQ(line.message, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Run,
    ::testing::Values(
        RunCase{{}, "vantrel.conf", false, {}}, RunCase{{"-c", "a.conf"}, "a.conf", false, {1}},
        RunCase{{"--c", "a.conf"}, "a.conf", false, {1}},
        RunCase{{"-c=a.conf"}, "a.conf", false, {}}, RunCase{{"--c=a.conf"}, "a.conf", false, {}},
        RunCase{{"-c="}, "", false, {}}, RunCase{{"-c", ""}, "", false, {1}},
        RunCase{{"-c=a=b"}, "a=b", false, {}}, RunCase{{"-c==x"}, "=x", false, {}},
        // The next argument is the value, whatever it holds.
        RunCase{{"-c", "-d"}, "-d", false, {1}}, RunCase{{"-c", "--"}, "--", false, {1}},
        RunCase{{"-c", "-"}, "-", false, {1}}, RunCase{{"-c", "-h"}, "-h", false, {1}},
        RunCase{{"-c", "-x=1"}, "-x=1", false, {1}},
        // Repeated options keep the last value.
        RunCase{{"-c", "a", "-c", "b"}, "b", false, {1, 3}},
        RunCase{{"-c=a", "--c", "b", "-c=c"}, "c", false, {2}},
        RunCase{{"-d", "-d=false"}, "vantrel.conf", false, {}},
        RunCase{{"-d=0", "--d"}, "vantrel.conf", true, {}},
        RunCase{{"-d", "-c", "x", "-d=F"}, "x", false, {2}},
        // The switch.
        RunCase{{"-d"}, "vantrel.conf", true, {}}, RunCase{{"--d"}, "vantrel.conf", true, {}},
        RunCase{{"-d", "-c", "a"}, "a", true, {2}},
        RunCase{{"-c", "a", "-d", "extra"}, "a", true, {1}},
        // The options end at a non-option, a lone "-" or "--".
        RunCase{{"extra", "-c", "other.conf"}, "vantrel.conf", false, {}},
        RunCase{{"extra", "-d"}, "vantrel.conf", false, {}},
        RunCase{{"-", "-c", "x"}, "vantrel.conf", false, {}},
        RunCase{{"--", "-c", "x"}, "vantrel.conf", false, {}},
        RunCase{{"--", "-x"}, "vantrel.conf", false, {}},
        RunCase{{"-c", "a", "--", "-d"}, "a", false, {1}},
        RunCase{{"-d", "x", "-c", "y"}, "vantrel.conf", true, {}},
        RunCase{{"", "-x"}, "vantrel.conf", false, {}},
        RunCase{{"-c", "a", "b", "-x"}, "a", false, {1}},
        // Text after an error-free stop is never looked at.
        RunCase{{"x", "---c", "-=", "-h"}, "vantrel.conf", false, {}}));

struct BoolCase {
  std::string value;
  bool on;
};

class BoolForm : public ::testing::TestWithParam<BoolCase> {};

TEST_P(BoolForm, SetsTheSwitch) {
  const auto& c = GetParam();
  for (const std::string dashes : {"-", "--"}) {
    // Start from the opposite state so that the value is seen to count.
    const Args args = {c.on ? "-d=0" : "-d", dashes + "d=" + c.value};
    const CommandLine line = parseCommandLine(args);
    ASSERT_EQ(line.outcome, Outcome::run) << line.message;
    EXPECT_EQ(line.daemon, c.on) << args[1];
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BoolForm,
                         ::testing::Values(BoolCase{"1", true}, BoolCase{"t", true},
                                           BoolCase{"T", true}, BoolCase{"TRUE", true},
                                           BoolCase{"true", true}, BoolCase{"True", true},
                                           BoolCase{"0", false}, BoolCase{"f", false},
                                           BoolCase{"F", false}, BoolCase{"FALSE", false},
                                           BoolCase{"false", false}, BoolCase{"False", false}));

class Help : public ::testing::TestWithParam<Args> {};

TEST_P(Help, IsRequested) {
  const CommandLine line = parseCommandLine(GetParam());
  EXPECT_EQ(line.outcome, Outcome::help);
  EXPECT_EQ(line.message, "");
}

INSTANTIATE_TEST_SUITE_P(Table, Help,
                         ::testing::Values(Args{"-h"}, Args{"--h"}, Args{"-help"}, Args{"--help"},
                                           Args{"-h=x"}, Args{"-help="}, Args{"--help=false"},
                                           Args{"-c", "a", "-h"}, Args{"-d", "-help", "-x"},
                                           Args{"-h", "-d=maybe"}, Args{"-h", "extra"}));

struct ErrorCase {
  Args args;
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.message;
}

class Error : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Error, GivesItsMessage) {
  const auto& c = GetParam();
  const CommandLine line = parseCommandLine(c.args);
  EXPECT_EQ(line.outcome, Outcome::error);
  EXPECT_EQ(line.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Error,
    ::testing::Values(
        ErrorCase{{"-x"}, "flag provided but not defined: -x"},
        ErrorCase{{"--x=1"}, "flag provided but not defined: -x"},
        ErrorCase{{"-cd"}, "flag provided but not defined: -cd"},
        ErrorCase{{"-C", "a"}, "flag provided but not defined: -C"},
        ErrorCase{{"-D"}, "flag provided but not defined: -D"},
        ErrorCase{{"-H"}, "flag provided but not defined: -H"},
        ErrorCase{{"-hel"}, "flag provided but not defined: -hel"},
        ErrorCase{{"-c=a", "-helpme"}, "flag provided but not defined: -helpme"},
        ErrorCase{{"-x=", "-h"}, "flag provided but not defined: -x"},
        ErrorCase{{"-d", "-x", "-y"}, "flag provided but not defined: -x"},
        ErrorCase{{"-x==1"}, "flag provided but not defined: -x"},
        ErrorCase{{"-d==1"}, "invalid boolean value \"=1\" for -d: parse error"},
        ErrorCase{{"---c"}, "bad flag syntax: ---c"}, ErrorCase{{"---"}, "bad flag syntax: ---"},
        ErrorCase{{"-=x"}, "bad flag syntax: -=x"}, ErrorCase{{"--=x"}, "bad flag syntax: --=x"},
        ErrorCase{{"-="}, "bad flag syntax: -="},
        ErrorCase{{"-c", "a", "---d"}, "bad flag syntax: ---d"},
        ErrorCase{{"-d=maybe"}, "invalid boolean value \"maybe\" for -d: parse error"},
        ErrorCase{{"--d=yes"}, "invalid boolean value \"yes\" for -d: parse error"},
        ErrorCase{{"-d="}, "invalid boolean value \"\" for -d: parse error"},
        ErrorCase{{"-d=tRUE"}, "invalid boolean value \"tRUE\" for -d: parse error"},
        ErrorCase{{"-d= 1"}, "invalid boolean value \" 1\" for -d: parse error"},
        ErrorCase{{"-d=\"1\\"}, "invalid boolean value \"\\\"1\\\\\" for -d: parse error"},
        ErrorCase{{"-d=\t\n"}, "invalid boolean value \"\\t\\n\" for -d: parse error"},
        ErrorCase{{"-d=\x01\xff"}, "invalid boolean value \"\\x01\\xff\" for -d: parse error"},
        ErrorCase{{"-d=是"}, "invalid boolean value \"是\" for -d: parse error"},
        ErrorCase{{"-c"}, "flag needs an argument: -c"},
        ErrorCase{{"--c"}, "flag needs an argument: -c"},
        ErrorCase{{"-d", "-c"}, "flag needs an argument: -c"},
        ErrorCase{{"-c", "a", "-c"}, "flag needs an argument: -c"}));

TEST(Usage, IsFourLinesByteForByte) {
  EXPECT_EQ(usageText("./vantrel"),
            "Usage of ./vantrel:\n"
            "  -c string\n"
            "    \t\xE6\x8C\x87\xE5\xAE\x9A\xE9\x85\x8D\xE7\xBD\xAE\xE6\x96\x87\xE4\xBB\xB6"
            " (default \"vantrel.conf\")\n"
            "  -d\t\xE5\xAE\x88\xE6\x8A\xA4\xE8\xBF\x9B\xE7\xA8\x8B\xE6\xA8\xA1\xE5\xBC\x8F\n");
}

TEST(Usage, NamesTheProgramUnchanged) {
  for (const std::string name : {"", "vantrel", "/usr/local/bin/vantrel", "a b\"c\\%s{}"}) {
    const std::string text = usageText(name);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "Usage of " + name + ":\n");
  }
}

}  // namespace
}  // namespace vantrel::cli
