#include "tcp/stream_copy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace vantrel::tcp {

namespace {

// Bytes asked of one splice from the source: as many whole segments of the
// destination as a pipe holds. Written on at once (no delay on the socket),
// what is left over a whole segment leaves as a small segment of its own,
// which costs both ends about as much as a full one: a 64 KiB read toward
// loopback's 65483-byte segments made every other segment 53 bytes long,
// and the relay spent 1.6 times the CPU per byte of whole-segment reads
// with one stream, 3.2 times with eight streams on one loop. What the
// source holds beyond the read stays there, not in the relay, and goes
// with the next read.
//
// The segment size is asked before every read: the kernel's grows while
// the peer's window opens (on loopback from 32741 bytes at the start to
// 65483), and a size kept from the start of a burst cut every later read
// short of a segment (eight streams then moved 18 Gbit/s on one loop, not
// 45). One getsockopt is cheap beside the two splices that follow it.
size_t spliceChunk(int out) {
  constexpr size_t capacity = sys::PipePool::kPipeCapacity;
  int mss = 0;
  socklen_t length = sizeof mss;
  if (::getsockopt(out, IPPROTO_TCP, TCP_MAXSEG, &mss, &length) != 0 || mss <= 0 ||
      static_cast<size_t>(mss) > capacity)
    return capacity;
  return capacity / static_cast<size_t>(mss) * static_cast<size_t>(mss);
}

// A splice that moved less than this most likely emptied the source. A
// larger one may just have filled the pipe's slots, and a wait would only
// cost a round through the event loop.
constexpr size_t kDrainedBelow = 16 * 1024;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

}  // namespace

// An idle relay holds two copiers in its frames.
static_assert(sizeof(StreamCopier) <= 32, "the idle cost of a relay grows");

// The bytes follow the header in the same allocation, which is as large as
// the bytes kept and lives only until they are sent.
struct StreamCopier::Pending {
  uint32_t start = 0;
  uint32_t end = 0;
  std::byte* data() { return reinterpret_cast<std::byte*>(this + 1); }
};

void StreamCopier::PendingDeleter::operator()(Pending* pending) const {
  pending->~Pending();
  ::operator delete(pending);
}

void StreamCopier::keep(std::span<const std::byte> bytes) {
  void* memory = ::operator new(sizeof(Pending) + bytes.size());
  auto* pending = new (memory) Pending{0, static_cast<uint32_t>(bytes.size())};
  std::memcpy(pending->data(), bytes.data(), bytes.size());
  pending_.reset(pending);
}

StreamCopier::Stop StreamCopier::fail(Stop stop, int error, sys::PipePool& pipes) {
  error_ = error;
  if (stop == Stop::writeFailed) {
    pipe_.discard();  // it may hold bytes that belong to nobody now
  } else if (pipe_.held()) {
    pipe_.release(pipes);
  }
  pending_.reset();
  return stop;
}

StreamCopier::Stop StreamCopier::run(int in, int out, sys::PipePool& pipes,
                                     std::span<std::byte> copyBuffer, size_t budget) {
  size_t moved = 0;
  mayFindMore_ = false;
  for (;;) {
    // What was read before goes first.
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
    if (pending_) {
      const ssize_t n = ::send(out, pending_->data() + pending_->start,
                               pending_->end - pending_->start, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        pending_->start += static_cast<uint32_t>(n);
        moved += static_cast<size_t>(n);
        if (pending_->start == pending_->end) pending_.reset();
        if (moved >= budget) return Stop::budgetSpent;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return Stop::needWrite;
      return fail(Stop::writeFailed, n == 0 ? EPIPE : errno, pipes);
    }

    if (sourceDrained_) {
      // Less than asked for came last time: the source is most likely
      // empty, and bytes that come after that read make a new event;
      // another read now would only find EAGAIN. An idle direction holds
      // no pipe.
      sourceDrained_ = false;
      mayFindMore_ = spliceDrained_;
      if (pipe_.held()) pipe_.release(pipes);
      return Stop::needRead;
    }

    if (splicing_ && pipe_.acquire(pipes)) {
      const ssize_t n =
          ::splice(in, nullptr, pipe_.writeEnd(), nullptr, spliceChunk(out), kSpliceFlags);
      if (n > 0) {
        inPipe_ = static_cast<uint32_t>(n);
        // Run dry: the next bytes are read as small messages again.
        sourceDrained_ = inPipe_ < kDrainedBelow;
        spliceDrained_ = true;
        splicing_ = !sourceDrained_;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The pipe is empty here, so EAGAIN means the source is.
      if (n < 0 && errno == EAGAIN) {
        pipe_.release(pipes);
        splicing_ = false;
        return Stop::needRead;
      }
      if (n == 0) {
        pipe_.release(pipes);
        return Stop::endOfStream;
      }
      return fail(Stop::readFailed, errno, pipes);
    }

    // Nothing is held here: no pipe bytes, no pending bytes.
    if (pipe_.held()) pipe_.release(pipes);
    const ssize_t n = ::recv(in, copyBuffer.data(), copyBuffer.size(), MSG_DONTWAIT);
    if (n == 0) return Stop::endOfStream;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Stop::needRead;
      return fail(Stop::readFailed, errno, pipes);
    }
    const auto length = static_cast<size_t>(n);
    sourceDrained_ = length < copyBuffer.size();
    spliceDrained_ = false;
    splicing_ = !sourceDrained_;
    size_t sent = 0;
    while (sent < length) {
      const ssize_t s =
          ::send(out, copyBuffer.data() + sent, length - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (s > 0) {
        sent += static_cast<size_t>(s);
        continue;
      }
      if (s < 0 && errno == EINTR) continue;
      if (s < 0 && errno == EAGAIN) break;
      return fail(Stop::writeFailed, s == 0 ? EPIPE : errno, pipes);
    }
    moved += sent;
    if (sent < length) {
      // The copy buffer is the loop's: what is left moves to the relay's own.
      keep(copyBuffer.subspan(sent, length - sent));
      return Stop::needWrite;
    }
    if (moved >= budget) return Stop::budgetSpent;
  }
}

}  // namespace vantrel::tcp
