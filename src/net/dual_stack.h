#pragma once

namespace vantrel::net {

// Whether an IPv6 socket with the IPv6-only option off can carry IPv4 through
// IPv4-mapped addresses; probed once per process.
bool ipv4MappedSupported();

// Whether the system can make IPv4 sockets at all; probed once per process.
bool ipv4Available();

// An unspecified host (0.0.0.0 or [::]) is served by one dual-stack IPv6
// socket when the system maps IPv4 into IPv6 or has no IPv4.
bool unspecifiedUsesDualStack();

}  // namespace vantrel::net
