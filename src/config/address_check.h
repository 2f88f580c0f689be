#pragma once
// The check of a configured address text: host and port joined by a colon,
// the host an IPv4 literal, a bracketed IPv6 literal or a host name.

#include "net/host_port.h"

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::config {

struct ParsedAddress {
  std::string host;  // without brackets
  int port = 0;
  bool bracketed = false;
  std::optional<std::string> failure;  // set when the text is refused
};

ParsedAddress parseAddress(std::string_view address);

// An address text that the configuration check accepted, split for the run
// time; none for a text the check refuses.
std::optional<net::HostPort> splitAddress(const std::string& address);

bool isValidHostname(std::string_view hostname);

}  // namespace vantrel::config
