#include "config/white_space.h"

#include <array>

namespace vantrel::config {

namespace {

// The multi-byte members of the set, encoded. Each begins with a lead byte,
// and a lead byte never stands inside another valid character, so matching
// these sequences byte-wise decodes exactly as a UTF-8 decoder would.
constexpr std::array<std::string_view, 17> kMultiByteSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
};
constexpr std::array<std::string_view, 2> kMoreSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

bool isAsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

template <typename Match>
size_t matchAny(Match match) {
  for (auto seq : kMultiByteSpaces)
    if (match(seq)) return seq.size();
  for (auto seq : kMoreSpaces)
    if (match(seq)) return seq.size();
  return 0;
}

}  // namespace

size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.front())) return 1;
  return matchAny([&](std::string_view seq) { return text.starts_with(seq); });
}

size_t trailingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.back())) return 1;
  return matchAny([&](std::string_view seq) { return text.ends_with(seq); });
}

std::string_view trimSpace(std::string_view text) {
  while (size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
  while (size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
  return text;
}

std::string_view firstField(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (leadingSpaceLength(text.substr(i)) != 0) return text.substr(0, i);
  return text;
}

}  // namespace vantrel::config
