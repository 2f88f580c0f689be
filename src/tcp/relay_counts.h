#pragma once
// How many relays each loop runs, for placing the next one
// (tcp/placement.h). A relay counts on its loop from the moment it is
// placed there, before it is posted, so that the next connections of a
// burst see it, until it ends. The loop that places raises a count, the
// relay's loop lowers it and every accepting loop reads it: each loop's
// count has a cache line of its own, and relaxed order serves, since
// placement weighs loads that change under it anyway.

#include <atomic>
#include <cassert>
#include <cstddef>
#include <memory>
#include <utility>

namespace vantrel::tcp {

class RelayCounts {
 public:
  // One count for each of the loops numbered from 0 to loops - 1.
  explicit RelayCounts(size_t loops) : counts_(std::make_unique<Count[]>(loops)), size_(loops) {}
  RelayCounts(const RelayCounts&) = delete;
  RelayCounts& operator=(const RelayCounts&) = delete;

  size_t of(size_t loop) const { return at(loop).load(std::memory_order_relaxed); }

 private:
  friend class PlacedRelay;

  struct alignas(64) Count {
    std::atomic<size_t> relays{0};
  };

  std::atomic<size_t>& at(size_t loop) const {
    assert(loop < size_);
    return counts_[loop].relays;
  }

  std::unique_ptr<Count[]> counts_;
  size_t size_;
};

// One relay's place in its loop's count, from placement to the relay's end:
// moves with the relay, and lowers the count when it goes.
class PlacedRelay {
 public:
  PlacedRelay(RelayCounts& counts, size_t loop) : count_(&counts.at(loop)) {
    count_->fetch_add(1, std::memory_order_relaxed);
  }
  PlacedRelay(PlacedRelay&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  PlacedRelay(const PlacedRelay&) = delete;
  PlacedRelay& operator=(const PlacedRelay&) = delete;
  PlacedRelay& operator=(PlacedRelay&&) = delete;
  ~PlacedRelay() {
    if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_relaxed);
  }

  // Whether it still holds a place (not moved from).
  bool held() const { return count_ != nullptr; }

 private:
  // The count itself, not the table and an index: a relay carries one of
  // these for its whole life, and an idle relay's bytes are what the
  // process pays per connection.
  std::atomic<size_t>* count_;
};

}  // namespace vantrel::tcp
