#pragma once
// Each event loop connects from a slice of its own of the system's ephemeral
// port range. Loops that share the whole range toward one target all start
// the kernel's port search at the same place, contend for the same port
// locks and walk past each other's young TIME_WAIT sockets; on a slice of
// its own a loop searches only past its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::tcp {

struct PortRange {
  uint16_t low = 0;
  uint16_t high = 0;
  bool operator==(const PortRange&) const = default;
};

// Slices narrower than this are not made: a loop would run out of its slice
// toward a busy target too soon.
inline constexpr unsigned kMinPortSlice = 128;

// The text of /proc/sys/net/ipv4/ip_local_port_range: two port numbers,
// the first not above the second.
std::optional<PortRange> parsePortRange(std::string_view text);

// Slice index of count equal slices of whole; the last one also takes what
// the division leaves. None for a single slice, an index out of range, or
// slices narrower than kMinPortSlice.
std::optional<PortRange> sliceOf(PortRange whole, size_t index, size_t count);

// The slice of the calling thread's event loop, of the system's range as it
// was when first read; none off the loops, or when the range or the number
// of loops gives no slices. After a connect that found its slice used up
// (see portsRanOut), none for the loop for a second.
std::optional<PortRange> loopPortSlice();

// The loop's slice had no port left for a connect, which then used the
// whole range.
void portsRanOut();

// Narrows the ports a connect on fd picks from. False where the kernel has
// no such option (before Linux 6.3); the whole range is used then.
bool narrowLocalPorts(int fd, PortRange range);

}  // namespace vantrel::tcp
