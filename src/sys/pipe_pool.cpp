/*
 * Hands out the pipe returned last, or a new one when no spare is left; a full pool closes what
 * comes back.
 */
#include "sys/pipe_pool.h"

#include <fcntl.h>
#include <unistd.h>

namespace vantrel::sys {

std::optional<Pipe> PipePool::acquire() {
  if (!spare_.empty()) {
    Pipe pipe = std::move(spare_.back());
    spare_.pop_back();
    return pipe;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  // A failure leaves the pipe as it was made, which still works.
  (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeCapacity));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void PipePool::release(Pipe pipe) {
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(pipe));
}

bool PipeLease::acquire(PipePool& pool) {
  if (!pipe_) pipe_ = pool.acquire();
  return pipe_.has_value();
}

void PipeLease::release(PipePool& pool) {
  if (pipe_) pool.release(std::move(*pipe_));
  // A moved-from optional still counts as engaged; without the reset, held() would stay true for a
  // pipe already given away.
  pipe_.reset();
}

}  // namespace vantrel::sys
