#pragma once
// A configured address, parsed once by the configuration check: the text as
// the operator wrote it, which every console line names, and what every
// lookup and socket needs, so that no forwarder and no connection parses
// the text again.

#include <asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::net {

struct HostPort {
  std::string text;  // as written in the configuration
  std::string host;  // without brackets
  uint16_t port = 0;
  bool bracketed = false;  // the host was written in brackets
  // The host as an address when it is an IP literal: used as it stands. A
  // host name has none and is looked up anew at each use.
  std::optional<asio::ip::address> literal;
};

}  // namespace vantrel::net
