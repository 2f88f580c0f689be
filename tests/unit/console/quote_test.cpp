// %q: a text in double quotes with backslash escapes.

#include "console/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::console {
namespace {

using namespace std::string_literals;

struct QuoteCase {
  std::string text;
  std::string quoted;
};

class Quote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, EscapesWhatCannotBePrinted) {
  const auto& c = GetParam();
  EXPECT_EQ(quote(c.text), c.quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Quote,
    ::testing::Values(
        QuoteCase{"", R"("")"}, QuoteCase{"vantrel.conf", R"("vantrel.conf")"},
        QuoteCase{" ~!#$%&'()*+,-./:;<=>?@[]^_`{|}", R"(" ~!#$%&'()*+,-./:;<=>?@[]^_`{|}")"},
        QuoteCase{R"(a"b)", R"("a\"b")"}, QuoteCase{R"(a\b)", R"("a\\b")"},
        QuoteCase{R"(\"\)", R"("\\\"\\")"}, QuoteCase{"'", R"("'")"},
        // Control characters: the named escapes, else two hex digits.
        QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"}, QuoteCase{"\0"s, R"("\x00")"},
        QuoteCase{"\x01\x1b\x1f", R"("\x01\x1b\x1f")"}, QuoteCase{"\x7f", R"("\x7f")"},
        // Bytes that are not UTF-8, each on its own.
        QuoteCase{"\xff", R"("\xff")"}, QuoteCase{"\xfe\xff", R"("\xfe\xff")"},
        QuoteCase{"\x80", R"("\x80")"}, QuoteCase{"a\xc3", R"("a\xc3")"},
        QuoteCase{"\xc3(", R"("\xc3(")"}, QuoteCase{"\xe6\x98", R"("\xe6\x98")"},
        QuoteCase{"\xe6\x98x", R"("\xe6\x98x")"}, QuoteCase{"\xc0\x80", R"("\xc0\x80")"},
        QuoteCase{"\xc1\xbf", R"("\xc1\xbf")"}, QuoteCase{"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
        QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},
        QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        QuoteCase{"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
        QuoteCase{"\xc3\xa9\xff\xc3\xa9", "\"\xc3\xa9\\xff\xc3\xa9\""},
        // Characters beyond ASCII that cannot be printed: \u or \U with
        // lower-case hex digits.
        QuoteCase{"\u0080", R"("\u0080")"}, QuoteCase{"\u009f", R"("\u009f")"},
        QuoteCase{"\u00a0", R"("\u00a0")"}, QuoteCase{"\u00ad", R"("\u00ad")"},
        QuoteCase{"\u0378", R"("\u0378")"}, QuoteCase{"\u0600", R"("\u0600")"},
        QuoteCase{"\u061c", R"("\u061c")"}, QuoteCase{"\u1680", R"("\u1680")"},
        QuoteCase{"\u2000", R"("\u2000")"}, QuoteCase{"\u200b", R"("\u200b")"},
        QuoteCase{"\u200f", R"("\u200f")"}, QuoteCase{"\u2028", R"("\u2028")"},
        QuoteCase{"\u202e", R"("\u202e")"}, QuoteCase{"\u2060", R"("\u2060")"},
        QuoteCase{"\u3000", R"("\u3000")"}, QuoteCase{"\ue000", R"("\ue000")"},
        QuoteCase{"\ufdd0", R"("\ufdd0")"}, QuoteCase{"\ufeff", R"("\ufeff")"},
        QuoteCase{"\ufff9", R"("\ufff9")"}, QuoteCase{"\uffff", R"("\uffff")"},
        QuoteCase{"\U0001fffe", R"("\U0001fffe")"}, QuoteCase{"\U000e0001", R"("\U000e0001")"},
        QuoteCase{"\U000f0000", R"("\U000f0000")"}, QuoteCase{"\U0010ffff", R"("\U0010ffff")"},
        QuoteCase{"\U0002fffdx", R"("\U0002fffdx")"},
        // Printable characters beyond ASCII stay as they are.
        QuoteCase{"是", "\"是\""}, QuoteCase{"守护进程模式", "\"守护进程模式\""},
        QuoteCase{"\u00a1\u00e9\u00ff", "\"\u00a1\u00e9\u00ff\""},
        QuoteCase{"\u0301", "\"\u0301\""}, QuoteCase{"\u20ac", "\"\u20ac\""},
        QuoteCase{"\uff10", "\"\uff10\""}, QuoteCase{"\ufffd", "\"\ufffd\""},
        QuoteCase{"\U0001f600", "\"\U0001f600\""}, QuoteCase{"\U00020000", "\"\U00020000\""},
        QuoteCase{"\U0002a6df", "\"\U0002a6df\""}, QuoteCase{"\U0010fffd", R"("\U0010fffd")"}));

}  // namespace
}  // namespace vantrel::console
