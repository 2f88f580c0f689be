/*
 * Reads the kernel's ephemeral port range as text, cuts it into equal slices and sets a range on a
 * socket. The parser takes exactly two numbers, so a malformed text gives none instead of a guess.
 * Slicing depends on its arguments alone: callers that pass the same range and count with
 * different indexes get slices that do not overlap.
 */
#include "net/port_slice.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>

#ifndef IP_LOCAL_PORT_RANGE
#define IP_LOCAL_PORT_RANGE 51  // <linux/in.h>, newer than the C library's headers
#endif

namespace vantrel::net {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

// A port number and the text after it, past the blanks that follow.
std::optional<uint16_t> takePort(std::string_view& text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() || value > 65535) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<PortRange> parsePortRange(std::string_view text) {
  const auto low = takePort(text);
  // from_chars stops at the first character that is no digit, so "1024-2000" leaves "-2000" and
  // fails here for want of a blank.
  if (!low || text.empty() || !isBlank(text.front())) return std::nullopt;
  const auto high = takePort(text);
  if (!high) return std::nullopt;
  for (const char c : text)
    if (!isBlank(c)) return std::nullopt;
  if (*low == 0 || *low > *high) return std::nullopt;
  return PortRange{*low, *high};
}

std::optional<PortRange> sliceOf(PortRange whole, size_t index, size_t count) {
  if (count < 2 || index >= count || whole.low > whole.high) return std::nullopt;
  // Both ends belong to the range: 32768 to 60999 is 28232 ports. Three slices are 9410 wide, and
  // the last, from 51588, takes 9412.
  const size_t ports = size_t{whole.high} - whole.low + 1;
  const size_t width = ports / count;
  if (width < kMinPortSlice) return std::nullopt;
  const size_t low = whole.low + index * width;
  const size_t high = index + 1 == count ? whole.high : low + width - 1;
  return PortRange{static_cast<uint16_t>(low), static_cast<uint16_t>(high)};
}

std::optional<PortRange> systemPortRange() {
  std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
  if (f == nullptr) return std::nullopt;
  char buf[64];
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return parsePortRange(std::string_view(buf, n));
}

bool narrowLocalPorts(int fd, PortRange range) {
  // The option takes both bounds in one word, the low one in the lower 16 bits.
  const uint32_t value = uint32_t{range.low} | (uint32_t{range.high} << 16);
  return ::setsockopt(fd, IPPROTO_IP, IP_LOCAL_PORT_RANGE, &value, sizeof value) == 0;
}

}  // namespace vantrel::net
