#pragma once
// Starting a task. Failures inside tasks are values; an exception escaping
// one is a defect, so it is reported instead of swallowed.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include <exception>
#include <utility>

namespace vantrel::runtime {

void reportEscapedException(std::exception_ptr error);

template <typename Executor>
void spawnTask(const Executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (error) reportEscapedException(error);
  });
}

}  // namespace vantrel::runtime
