#pragma once
// Round-trip times of one run, gathered per thread and merged at the end.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

class Latencies {
 public:
  void reserve(size_t n) { samples_.reserve(n); }
  void add(uint64_t ns) {
    samples_.push_back(ns > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ns));
  }
  void merge(const Latencies& other);
  size_t count() const { return samples_.size(); }
  // In microseconds; 0 with no sample. Reorders the samples.
  double percentileUs(double p);

 private:
  std::vector<uint32_t> samples_;
};

}  // namespace bench
