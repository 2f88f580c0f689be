// Feeds arbitrary text to the address check, the host name rule, white-space
// trimming and %q quoting.

#include "config/address_check.h"
#include "config/white_space.h"
#include "console/quote.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

void checkAddress(std::string_view text) {
  const auto parsed = vantrel::config::parseAddress(text);
  if (!parsed) {
    // A refusal has to quote the whole input byte for byte, so a message that cut it short at a
    // NUL would abort here.
    if (parsed.failure().text.find(text) == std::string::npos) std::abort();
    return;
  }
  const vantrel::net::HostPort& address = parsed.value();
  if (address.port < 1) std::abort();
  if (address.text != text) std::abort();
  // Reached only for accepted text, so a NUL anywhere in it, even after a valid port, aborts.
  if (text.find('\0') != std::string_view::npos) std::abort();
}

void checkHostname(std::string_view text) {
  if (!vantrel::config::isValidHostname(text)) return;
  if (text.empty() || text.size() > 255 || text.front() == '.' || text.back() == '.') std::abort();
  size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      // Catches two dots in a row, as in "a..b"; dots at either end were ruled out above.
      if (label == 0) std::abort();
      label = 0;
      continue;
    }
    // The count grows only for an allowed character and restarts at each dot, so 63 in a row pass
    // and the 64th aborts.
    if (!isLabelChar(c) || ++label > 63) std::abort();
  }
}

void checkQuote(std::string_view text) {
  const std::string quoted = vantrel::console::quote(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  // Nothing that a terminal acts on leaves the quotes unescaped.
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    if (c < 0x20 || c == 0x7F) std::abort();
    if (c == '"') {
      // An escaped quote follows an odd run of backslashes.
      size_t run = 0;
      while (run < i - 1 && quoted[i - 1 - run] == '\\') ++run;
      // Two backslashes before a quote escape each other and leave it bare: run is 2, even, so
      // this aborts, while one or three escape it. The loop stops short of index 0, the opening
      // quote.
      if (run % 2 == 0) std::abort();
    }
  }
}

void checkTrim(std::string_view text) {
  using namespace vantrel::config;
  const std::string_view trimmed = trimSpace(text);
  // A second trim must find nothing left to cut.
  if (trimSpace(trimmed) != trimmed) std::abort();
  if (text.find(trimmed) == std::string_view::npos) std::abort();
  const std::string_view field = firstField(trimmed);
  if (!trimmed.starts_with(field)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkAddress(text);
  checkHostname(text);
  checkQuote(text);
  checkTrim(text);
  return 0;
}
