#pragma once

#include <string>
#include <string_view>

namespace vantrel::console {

// The text in double quotes, with backslash escapes for double quotes,
// backslashes, bytes that are not UTF-8 and characters that cannot be
// printed; printable UTF-8 stays as it is.
std::string quote(std::string_view text);

}  // namespace vantrel::console
