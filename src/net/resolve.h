#pragma once
// Name resolution. A literal address needs no lookup; a host name is looked
// up by the system's resolver on a thread of the resolver pool, so that no
// event loop ever blocks on one and a slow name holds up only its own.

#include "net/failure.h"
#include "net/host_port.h"
#include "net/resolver_pool.h"

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::net {

// An IPv4 literal in dotted-decimal form or an IPv6 literal without a zone.
std::optional<asio::ip::address> parseIpLiteral(std::string_view host);

// Every address of a configured host: a literal as the configuration
// parsed it, with no lookup; a host name's addresses in the resolver's
// order, without duplicates. The caller resumes on its own loop. A lookup
// of a name that another caller is already looking up gets that query's
// outcome. At a bound of the pool's on waiting lookups it fails at once, as
// one that ran out of resources.
asio::awaitable<Result<std::vector<asio::ip::address>>> resolveHost(ResolverPool& pool,
                                                                    const HostPort& address);

// The same lookup on the calling thread, for code that has no event loop.
Result<std::vector<asio::ip::address>> resolveHostBlocking(const std::string& host);

}  // namespace vantrel::net
