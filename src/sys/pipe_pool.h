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
  // What one pipe holds: the most a relay's direction keeps in flight
  // beyond its two sockets' buffers, and the most one splice moves. Twice
  // the kernel's default: a read of whole segments (stream_copy.cpp) then
  // carries two of loopback's 65483-byte segments instead of one, and
  // eight streams on one loop moved twice as much per CPU second. Four
  // times the default made a ping-pong beside eight bulk streams on one
  // loop wait 1.6 times as long (p99). A pipe the kernel does not let grow
  // (an unprivileged user over the per-user pipe quota) keeps the size it
  // was made with, and only carries less a call.
  static constexpr size_t kPipeCapacity = 128 * 1024;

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
