/*
 * Renders IP addresses, with or without a port, as text. The host text is built first, and the
 * port form puts brackets around it when it contains a colon, so IPv4-mapped addresses, already
 * reduced to dotted form, get none.
 */
#include "net/address.h"

#include <fmt/format.h>
#include <net/if.h>

#include <array>

namespace vantrel::net {

namespace {

std::string renderV4(const asio::ip::address_v4::bytes_type& b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) shortened to "::".
std::string renderV6(const asio::ip::address_v6::bytes_type& b) {
  std::array<uint16_t, 8> groups{};
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment accounts for the last group of the run.
      i += bestLen - 1;
      continue;
    }
    // After the double colon no further separator is due.
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

std::string zoneName(unsigned long scope) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(scope), name) != nullptr) return name;
  // An index with no interface name is shown as its number.
  return std::to_string(scope);
}

}  // namespace

std::string renderHost(const asio::ip::address& address) {
  if (address.is_v4()) return renderV4(address.to_v4().to_bytes());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return renderV4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes());
  std::string host = renderV6(v6.to_bytes());
  if (v6.scope_id() != 0) {
    host += '%';
    host += zoneName(v6.scope_id());
  }
  return host;
}

std::string renderAddress(const asio::ip::address& address, uint16_t port) {
  std::string host = renderHost(address);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace vantrel::net
