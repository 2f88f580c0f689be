#pragma once
// What the status shows while the process runs: the relays open and the
// UDP client sockets held. A relay opens and ends on its loop tens of
// thousands of times a second, so each loop counts in a slot of its own,
// with no lock and no cache line shared with another loop; the status
// reader adds the slots up.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vantrel::supervision {

struct LiveCounts {
  size_t relays = 0;
  size_t udpClients = 0;
  bool operator==(const LiveCounts&) const = default;
};

// A count kept in per-loop slots. Loops beyond kSlots share slots (an
// index is taken modulo kSlots), which stays correct, only less private.
class SlottedCount {
 public:
  static constexpr size_t kSlots = 64;

  void add(size_t slot) { slots_[slot % kSlots].value.fetch_add(1, std::memory_order_relaxed); }
  void remove(size_t slot) { slots_[slot % kSlots].value.fetch_sub(1, std::memory_order_relaxed); }
  // A sum of slots read one after another: exact once the loops are
  // quiet, and off by the changes made during the reading otherwise.
  size_t total() const;

 private:
  struct alignas(64) Slot {
    std::atomic<int64_t> value{0};
  };
  std::array<Slot, kSlots> slots_{};
};

// The process's relays open, between the connection line and the end line.
SlottedCount& openRelays();

// Held by a relay for its life, on the loop it runs on.
class CountedRelay {
 public:
  explicit CountedRelay(size_t loop) : loop_(static_cast<uint32_t>(loop)) {
    openRelays().add(loop_);
  }
  ~CountedRelay() { openRelays().remove(loop_); }
  CountedRelay(const CountedRelay&) = delete;
  CountedRelay& operator=(const CountedRelay&) = delete;

 private:
  // Four bytes: it sits beside a relay's other small fields, and every byte
  // of an idle relay is paid per connection.
  uint32_t loop_;
};

}  // namespace vantrel::supervision
