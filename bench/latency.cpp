/*
 * Collects round-trip samples and picks percentiles from them by nearest rank.
 */
#include "latency.h"

#include <algorithm>
#include <cmath>

namespace bench {

void Latencies::merge(const Latencies& other) {
  samples_.insert(samples_.end(), other.samples_.begin(), other.samples_.end());
}

double Latencies::percentileUs(double p) {
  if (samples_.empty()) return 0;
  // For p 50 and 5 samples, 2.5 rounds up to rank 3, which is index 2. The clamps keep p 0 and
  // rounding inside the vector.
  auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(samples_.size())));
  if (rank > 0) --rank;
  rank = std::min(rank, samples_.size() - 1);
  std::nth_element(samples_.begin(), samples_.begin() + static_cast<long>(rank), samples_.end());
  return samples_[rank] / 1000.0;
}

}  // namespace bench
