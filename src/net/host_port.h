#pragma once
// A configured address, split once at start: the text as the operator wrote
// it, which every console line names, and its host and port, which every
// lookup and socket uses without parsing the text again.

#include <cstdint>
#include <string>

namespace vantrel::net {

struct HostPort {
  std::string text;  // as written in the configuration
  std::string host;  // without brackets
  uint16_t port = 0;
  bool bracketed = false;  // the host was written in brackets
};

}  // namespace vantrel::net
