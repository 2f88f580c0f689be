#pragma once
// The completion for every coroutine a test spawns. With asio::detached a
// coroutine that throws just ends: the test then waits out its deadline for
// an outcome that never comes and reports a time-out. This one fails the
// test at once, at the line that spawned the coroutine, with what it threw.

#include <gtest/gtest.h>

#include <exception>
#include <source_location>
#include <string>

namespace vantrel::testing {

class FailOnThrow {
 public:
  explicit FailOnThrow(std::source_location spawnedAt) : spawnedAt_(spawnedAt) {}

  void operator()(std::exception_ptr thrown) const {
    if (!thrown) return;
    // A fatal failure, so that TestLoop's waits stop at once; it returns
    // from here only, as FAIL() does in any helper.
    GTEST_FAIL_AT(spawnedAt_.file_name(), static_cast<int>(spawnedAt_.line()))
        << "the coroutine spawned here threw: " << describe(thrown);
  }

 private:
  static std::string describe(const std::exception_ptr& thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "an exception of no standard type";
    }
  }

  std::source_location spawnedAt_;
};

// asio::co_spawn(executor, task(), failOnThrow());
inline FailOnThrow failOnThrow(std::source_location spawnedAt = std::source_location::current()) {
  return FailOnThrow(spawnedAt);
}

}  // namespace vantrel::testing
