#pragma once
// The check of a configured address text: host and port joined by a colon,
// the host an IPv4 literal, a bracketed IPv6 literal or a host name.

#include "net/failure.h"
#include "net/host_port.h"

#include <string_view>

namespace vantrel::config {

// The address as the run time uses it, or the refusal's description, which
// names the whole text.
net::Result<net::HostPort> parseAddress(std::string_view address);

bool isValidHostname(std::string_view hostname);

}  // namespace vantrel::config
