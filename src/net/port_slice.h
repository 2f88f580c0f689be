#pragma once
// Each event loop connects from a slice of its own of the system's ephemeral
// port range. Loops that share the whole range toward one target all start
// the kernel's port search at the same place, contend for the same port
// locks and walk past each other's young TIME_WAIT sockets; on a slice of
// its own a loop searches only past its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::net {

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

// The system's range as it is now; none when it cannot be read.
std::optional<PortRange> systemPortRange();

// Slice index of count equal slices of whole; the last one also takes what
// the division leaves. None for a single slice, an index out of range, or
// slices narrower than kMinPortSlice.
std::optional<PortRange> sliceOf(PortRange whole, size_t index, size_t count);

// Narrows the ports a connect on fd picks from. False where the kernel has
// no such option (before Linux 6.3); the whole range is used then.
bool narrowLocalPorts(int fd, PortRange range);

// The ports one event loop connects from. Owned by the loop and used only
// on it.
class LocalPorts {
 public:
  using Clock = std::chrono::steady_clock;
  // After a connect found the slice used up, the whole range this long.
  static constexpr Clock::duration kWholeRangeFor = std::chrono::seconds(1);

  LocalPorts() = default;
  explicit LocalPorts(std::optional<PortRange> slice) : slice_(slice) {}

  // The slice to narrow the next connect to; none for the whole range.
  std::optional<PortRange> forConnect(Clock::time_point now) const {
    if (now < wholeRangeUntil_) return std::nullopt;
    return slice_;
  }
  // A connect found no port left in the slice and used the whole range.
  void ranOut(Clock::time_point now) { wholeRangeUntil_ = now + kWholeRangeFor; }

 private:
  std::optional<PortRange> slice_;
  Clock::time_point wholeRangeUntil_{};
};

}  // namespace vantrel::net
