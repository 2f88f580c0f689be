/*
 * Splits a configured address at its last colon, reads the port as a decimal number and accepts
 * the host as an IP literal or a host name. parseAddress runs these steps in that order and
 * returns at the first that fails, so a text with several faults gets the message of the earliest.
 * The helpers only signal a refusal; the messages, each quoting the whole text, are made in
 * parseAddress.
 */
#include "config/address_check.h"

#include "net/resolve.h"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace vantrel::config {

namespace {

struct Split {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
};

// Host and port at the last colon. Brackets may only enclose the whole host,
// and a host without them may hold no colon.
std::optional<Split> splitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  size_t bracketsFrom = 0, closingFrom = 0;
  if (!host.empty() && host.front() == '[') {
    const size_t end = address.find(']');
    // The closing bracket must stand right before the last colon: in "[::1]:80" they are at 4 and
    // 5. A bare "[::1]" fails, as its last colon, at 2, lies inside the brackets.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = address.substr(1, end - 1);
    bracketsFrom = 1;
    closingFrom = end + 1;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  // Both searches start past an accepted pair, so a stray bracket in the host or the port is
  // refused.
  if (address.find('[', bracketsFrom) != std::string_view::npos) return std::nullopt;
  if (address.find(']', closingFrom) != std::string_view::npos) return std::nullopt;
  return Split{host, address.substr(colon + 1), bracketsFrom == 1};
}

std::optional<int> parsePort(std::string_view text) {
  // A plus sign is dropped, so "+80" reads as 80; a lone sign leaves an empty text, refused below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    const bool negative = text.front() == '-';
    text.remove_prefix(1);
    if (negative && !text.empty()) return std::nullopt;  // any negative value is out of range
  }
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 65535) value = 65536;  // stays out of range, never overflows
  }
  // Catches 0 and the capped 65536. Leading zeros do not count, so "0080" gives 80.
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool isValidHostname(std::string_view hostname) {
  if (hostname.empty() || hostname.size() > 255) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = hostname.find('.', start);
    const std::string_view label = hostname.substr(
        start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A leading, doubled or trailing dot yields an empty label and is refused here.
    if (label.empty() || label.size() > 63) return false;
    for (char c : label)
      if (!isLabelChar(c)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

net::Result<net::HostPort> parseAddress(std::string_view address) {
  const auto split = splitHostPort(address);
  if (!split)
    return net::Failure::described(fmt::format("地址格式错误: {} (格式应为 host:port)", address));
  const auto port = parsePort(split->port);
  if (!port) return net::Failure::described(fmt::format("无效的端口号: {}", address));
  // The literal parser refuses a text holding a NUL byte, which would
  // otherwise let whatever follows one pass unseen.
  auto literal = net::parseIpLiteral(split->host);
  if (!literal && !isValidHostname(split->host))
    return net::Failure::described(fmt::format("无效的主机名或 IP: {}", address));
  // The cast keeps the value, since parsePort returns only 1 to 65535.
  return net::HostPort{std::string(address), std::string(split->host), static_cast<uint16_t>(*port),
                       split->bracketed, literal};
}

}  // namespace vantrel::config
