#pragma once
// How a client mode ends: one result line of name=value pairs on standard
// output, and the first fault of the run on standard error.

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <string>

namespace bench {

class Faults {
 public:
  // Records a fault; only the first few are printed.
  void add(const std::string& what) {
    if (count_.fetch_add(1) < 5) {
      std::lock_guard lock(mutex_);
      fmt::print(stderr, "vantrel-bench: {}\n", what);
    }
  }
  long count() const { return count_.load(); }
  bool any() const { return count() > 0; }

 private:
  std::atomic<long> count_{0};
  std::mutex mutex_;
};

}  // namespace bench
