/*
 * Reuses emptied pipes through a per-thread stack that needs no lock, and calls pipe2 only when
 * that stack is empty.
 */
#include "tcp/pipe_pool.h"

#include <fcntl.h>
#include <unistd.h>

namespace vantrel::tcp {

PipePool& PipePool::local() {
  thread_local PipePool pool;
  return pool;
}

std::optional<Pipe> PipePool::acquire() {
  if (!spare_.empty()) {
    Pipe pipe = std::move(spare_.back());
    spare_.pop_back();
    return pipe;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{sys::UniqueFd(fds[0]), sys::UniqueFd(fds[1])};
}

void PipePool::release(Pipe pipe) {
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(pipe));
}

bool PipeLease::acquire() {
  if (!pipe_) pipe_ = PipePool::local().acquire();
  return pipe_.has_value();
}

void PipeLease::release() {
  if (pipe_) PipePool::local().release(std::move(*pipe_));
  // Moving out of an optional leaves it engaged, so without this reset held() would stay true and
  // acquire() would keep the moved-from pipe.
  pipe_.reset();
}

}  // namespace vantrel::tcp
