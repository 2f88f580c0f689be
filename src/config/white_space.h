#pragma once
// White space is the Unicode White_Space set, decoded from UTF-8; bytes that
// are not valid UTF-8 are never white space.

#include <string_view>

namespace vantrel::config {

// Length in bytes of the white-space character that starts the text, or 0.
size_t leadingSpaceLength(std::string_view text);
// Length in bytes of the white-space character that ends the text, or 0.
size_t trailingSpaceLength(std::string_view text);

std::string_view trimSpace(std::string_view text);

// The text up to its first white-space character, or all of it.
std::string_view firstField(std::string_view text);

}  // namespace vantrel::config
