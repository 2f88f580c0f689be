/*
 * Turns arbitrary bytes into a double-quoted, printable string. The quoting loop decodes one
 * character at a time from the front of the text, picks a short escape, the character itself or a
 * hex escape for it, and then drops the bytes it used. Bytes that fail strict decoding are escaped
 * singly, so input of any content gives a result.
 */
#include "console/quote.h"

#include <cstdint>
#include <optional>

namespace vantrel::console {

namespace {

struct Decoded {
  char32_t rune;
  size_t size;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<Decoded> decodeRune(std::string_view s) {
  // The text must not be empty; the quoting loop checks that before it calls.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return Decoded{b0, 1};
  size_t size;
  char32_t rune;
  // The second byte's range narrows after four lead bytes: E0 and F0 would otherwise admit
  // overlong forms, ED surrogates and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (s.size() < size) return std::nullopt;
  for (size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return std::nullopt;
    // Each continuation byte adds six bits: E4 B8 AD grows from 0x4 to 0x138 to 0x4E2D.
    rune = (rune << 6) | (b & 0x3F);
  }
  return Decoded{rune, size};
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank print;
// controls, other spaces, separators, format characters, private use and
// non-characters do not.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of each plane, such as U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void appendHex(std::string& out, char prefix, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto decoded = decodeRune(text);
    if (!decoded) {
      // One byte is dropped, not the whole broken sequence, so E2 22 gives \xe2 and then an
      // escaped quote.
      appendHex(out, 'x', static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t r = decoded->rune;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(r)) {
          out.append(text.substr(0, decoded->size));
        } else if (r < 0x20 || r == 0x7F) {
          appendHex(out, 'x', r, 2);
        } else if (r < 0x10000) {
          appendHex(out, 'u', r, 4);
        } else {
          appendHex(out, 'U', r, 8);
        }
    }
    text.remove_prefix(decoded->size);
  }
  out += '"';
  return out;
}

}  // namespace vantrel::console
