#include "tcp/stream_copy.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace vantrel::tcp {

namespace {

// Bytes asked of one splice from the source: a pipe's default capacity.
constexpr size_t kSpliceChunk = 64 * 1024;
// A splice that moved less than this most likely emptied the source. A
// larger one may just have filled the pipe's slots, and a wait would only
// cost a round through the event loop.
constexpr size_t kDrainedBelow = 16 * 1024;
constexpr size_t kBounceSize = 16 * 1024;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

}  // namespace

struct StreamCopier::Bounce {
  uint32_t start = 0, end = 0;
  char data[kBounceSize];
};

void StreamCopier::BounceDeleter::operator()(Bounce* bounce) const {
  delete bounce;
}

StreamCopier::Stop StreamCopier::fail(Stop stop, int error, sys::PipePool& pipes) {
  error_ = error;
  if (stop == Stop::writeFailed) {
    pipe_.discard();  // it may hold bytes that belong to nobody now
  } else if (pipe_.held()) {
    pipe_.release(pipes);
  }
  bounce_.reset();
  return stop;
}

StreamCopier::Stop StreamCopier::run(int in, int out, sys::PipePool& pipes, size_t budget) {
  size_t moved = 0;
  for (;;) {
    if (inPipe_ > 0) {
      const ssize_t n = ::splice(pipe_.readEnd(), nullptr, out, nullptr, inPipe_, kSpliceFlags);
      if (n > 0) {
        inPipe_ -= static_cast<uint32_t>(n);
        moved += static_cast<size_t>(n);
        // The pipe is kept across the turn: the rest of its bytes go first
        // on the next call.
        if (moved >= budget) return Stop::budgetSpent;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return Stop::needWrite;
      return fail(Stop::writeFailed, n == 0 ? EPIPE : errno, pipes);
    }
    if (bounce_ && bounce_->end > bounce_->start) {
      const ssize_t n = ::send(out, bounce_->data + bounce_->start, bounce_->end - bounce_->start,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        bounce_->start += static_cast<uint32_t>(n);
        moved += static_cast<size_t>(n);
        if (moved >= budget) return Stop::budgetSpent;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return Stop::needWrite;
      return fail(Stop::writeFailed, n == 0 ? EPIPE : errno, pipes);
    }
    if (bounce_) bounce_->start = bounce_->end = 0;

    if (sourceDrained_) {
      // Less than asked for came last time: the source is most likely
      // empty. The wait re-arms readiness and so sees bytes that came
      // meanwhile; another read now would only find EAGAIN. An idle
      // direction holds no pipe.
      sourceDrained_ = false;
      if (pipe_.held()) pipe_.release(pipes);
      bounce_.reset();
      return Stop::needRead;
    }

    if (pipe_.acquire(pipes)) {
      const ssize_t n =
          ::splice(in, nullptr, pipe_.writeEnd(), nullptr, kSpliceChunk, kSpliceFlags);
      if (n > 0) {
        inPipe_ = static_cast<uint32_t>(n);
        sourceDrained_ = inPipe_ < kDrainedBelow;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The pipe is empty here, so EAGAIN means the source is.
      if (n < 0 && errno == EAGAIN) {
        pipe_.release(pipes);
        return Stop::needRead;
      }
      if (n == 0) {
        pipe_.release(pipes);
        return Stop::endOfStream;
      }
      return fail(Stop::readFailed, errno, pipes);
    }

    if (!bounce_) bounce_.reset(new Bounce);
    const ssize_t n = ::recv(in, bounce_->data, kBounceSize, MSG_DONTWAIT);
    if (n > 0) {
      bounce_->end = static_cast<uint32_t>(n);
      sourceDrained_ = bounce_->end < kBounceSize;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      bounce_.reset();
      return Stop::needRead;
    }
    if (n == 0) {
      bounce_.reset();
      return Stop::endOfStream;
    }
    return fail(Stop::readFailed, errno, pipes);
  }
}

}  // namespace vantrel::tcp
