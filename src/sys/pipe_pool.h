#pragma once
// Pipes for splice(2), kept by each event loop for its relays. A relay holds
// one only while bytes are in flight, so an idle relay holds just its two
// sockets; a pipe that may still hold bytes is closed, never returned.
//
// A pool belongs to one event loop and is used only there.

#include "sys/unique_fd.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace vantrel::sys {

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

class PipePool {
 public:
  PipePool() = default;
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  // A spare pipe, or a new one; nullopt when none can be made (the errno
  // of pipe2 is left in errno).
  std::optional<Pipe> acquire();
  // Only for a pipe known to be empty.
  void release(Pipe pipe);

  size_t spare() const { return spare_.size(); }

 private:
  // Few: pipes count against the per-user pipe quota of the kernel, and a
  // loop that had a burst of busy relays keeps no more than this.
  static constexpr size_t kMaxSpare = 16;
  std::vector<Pipe> spare_;
};

// Holds a pipe from a pool while bytes pass through it. It keeps no pointer
// to the pool, so that an idle copier stays small: the caller names the
// pool, always the one of the loop the copier runs on.
class PipeLease {
 public:
  PipeLease() = default;
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;
  ~PipeLease() { discard(); }

  bool acquire(PipePool& pool);
  bool held() const { return pipe_.has_value(); }
  int readEnd() const { return pipe_->readEnd.get(); }
  int writeEnd() const { return pipe_->writeEnd.get(); }
  // Back to the pool: the pipe is empty.
  void release(PipePool& pool);
  // Closed: the pipe may hold bytes that belong to nobody now.
  void discard() { pipe_.reset(); }

 private:
  std::optional<Pipe> pipe_;
};

}  // namespace vantrel::sys
