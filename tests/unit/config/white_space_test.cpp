// White space as the configuration reader trims and splits with it.

#include "config/white_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::config {
namespace {

std::string utf8(char32_t r) {
  std::string out;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

struct RuneCase {
  char32_t rune;
  bool space;
};

class Rune : public ::testing::TestWithParam<RuneCase> {};

TEST_P(Rune, IsWhiteSpaceExactlyWhenInTheSet) {
  const auto& c = GetParam();
  const std::string s = utf8(c.rune);
  const size_t expected = c.space ? s.size() : 0;
  EXPECT_EQ(leadingSpaceLength(s + "x"), expected) << std::hex << static_cast<uint32_t>(c.rune);
  EXPECT_EQ(trailingSpaceLength("x" + s), expected) << std::hex << static_cast<uint32_t>(c.rune);
  EXPECT_EQ(trimSpace("a" + s + "b"), "a" + s + "b");
  EXPECT_EQ(trimSpace(s + "ab" + s), c.space ? "ab" : s + "ab" + s);
  EXPECT_EQ(firstField("ab" + s + "cd"), c.space ? "ab" : "ab" + s + "cd");
}

std::vector<RuneCase> runeCases() {
  std::vector<RuneCase> out;
  for (char32_t r : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000})
    out.push_back({r, true});
  for (char32_t r = 0x2000; r <= 0x200A; ++r) out.push_back({r, true});
  // Neighbours of the set, and characters often taken for blanks.
  for (char32_t r :
       {0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x7F,   0x84,    0x86,   0x9F,
        0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x200C, 0x2027,  0x202A, 0x202E,
        0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD, 0x10000, 0xE0020})
    out.push_back({r, false});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, Rune, ::testing::ValuesIn(runeCases()));

struct TextCase {
  std::string text;
  std::string trimmed;
  std::string field;
};

class Text : public ::testing::TestWithParam<TextCase> {};

TEST_P(Text, TrimsAndSplits) {
  const auto& c = GetParam();
  EXPECT_EQ(trimSpace(c.text), c.trimmed);
  EXPECT_EQ(firstField(trimSpace(c.text)), c.field);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Text,
    ::testing::Values(
        TextCase{"", "", ""}, TextCase{" \t\r\n", "", ""},
        TextCase{"\xE3\x80\x80\xC2\xA0 \xE2\x80\x80", "", ""},
        TextCase{"\xE3\x80\x80global\xE3\x80\x80{\xE3\x80\x80", "global\xE3\x80\x80{", "global"},
        TextCase{"global {", "global {", "global"}, TextCase{"global{", "global{", "global{"},
        // Bytes that do not decode are never white space, and they do not
        // hide a white-space character that follows them.
        TextCase{"\xC2", "\xC2", "\xC2"}, TextCase{"\x85x\xA0", "\x85x\xA0", "\x85x\xA0"},
        TextCase{"\xE3\x80", "\xE3\x80", "\xE3\x80"}, TextCase{"\xE3\xE3\x80\x80", "\xE3", "\xE3"},
        TextCase{"a\xC2\xC2\xA0", "a\xC2", "a\xC2"}, TextCase{"\xFF\xE2\x80\x8A", "\xFF", "\xFF"},
        TextCase{"a\xE3\x80\x80\xE3\x80z", "a\xE3\x80\x80\xE3\x80z", "a"},
        // An overlong form of a blank is no blank.
        TextCase{"\xC0\xA0x", "\xC0\xA0x", "\xC0\xA0x"},
        TextCase{"\xEF\xBB\xBF global", "\xEF\xBB\xBF global", "\xEF\xBB\xBF"},
        TextCase{std::string("\0 a", 3), std::string("\0 a", 3), std::string("\0", 1)}));

}  // namespace
}  // namespace vantrel::config
