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

// What one call has to work with, and what it has moved so far.
struct StreamCopier::Turn {
  int in;
  int out;
  sys::PipePool& pipes;
  std::span<std::byte> copyBuffer;
  size_t budget;
  size_t moved = 0;

  // Counts bytes written; the write that crosses the budget ends the call.
  Outcome wrote(size_t bytes) {
    moved += bytes;
    if (moved >= budget) return Stop::budgetSpent;
    return std::nullopt;
  }
};

StreamCopier::Stop StreamCopier::run(int in, int out, sys::PipePool& pipes,
                                     std::span<std::byte> copyBuffer, size_t budget) {
  Turn turn{in, out, pipes, copyBuffer, budget};
  mayFindMore_ = false;
  for (;;) {
    Outcome outcome;
    if (inPipe_ > 0) {
      outcome = writePiped(turn);
    } else if (pending_) {
      outcome = writeKept(turn);
    } else if (reading_ == Reading::drainedAfterCopy || reading_ == Reading::drainedAfterSplice) {
      return awaitSource(pipes);
    } else if (reading_ == Reading::splicing && pipe_.acquire(pipes)) {
      outcome = spliceIn(turn);
    } else {
      // Copying, or splicing with no pipe to be had.
      outcome = copyIn(turn);
    }
    if (outcome) return *outcome;
  }
}

// The steps are inline: run() is their only caller, every turn of a relay's
// copy goes through it, and inlined they cost no call of their own.
inline StreamCopier::Outcome StreamCopier::writePiped(Turn& turn) {
  const ssize_t n = ::splice(pipe_.readEnd(), nullptr, turn.out, nullptr, inPipe_, kSpliceFlags);
  if (n <= 0) return writeStalled(n, turn.pipes);
  inPipe_ -= static_cast<uint32_t>(n);
  // The pipe is kept across the turn: the rest of its bytes go first on
  // the next call.
  return turn.wrote(static_cast<size_t>(n));
}

inline StreamCopier::Outcome StreamCopier::writeKept(Turn& turn) {
  const ssize_t n = ::send(turn.out, pending_->data() + pending_->start,
                           pending_->end - pending_->start, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n <= 0) return writeStalled(n, turn.pipes);
  pending_->start += static_cast<uint32_t>(n);
  if (pending_->start == pending_->end) pending_.reset();
  return turn.wrote(static_cast<size_t>(n));
}

inline StreamCopier::Outcome StreamCopier::writeStalled(ssize_t result, sys::PipePool& pipes) {
  if (result < 0 && errno == EINTR) return std::nullopt;
  if (result < 0 && errno == EAGAIN) return Stop::needWrite;
  return fail(Stop::writeFailed, result == 0 ? EPIPE : errno, pipes);
}

// Less than asked for came last time: the source is most likely empty, and
// bytes that come after that read make a new event; another read now would
// only find EAGAIN. A splice's short read may have stopped at the pipe's
// slots instead, which the caller is told. An idle direction holds no pipe.
inline StreamCopier::Stop StreamCopier::awaitSource(sys::PipePool& pipes) {
  mayFindMore_ = reading_ == Reading::drainedAfterSplice;
  reading_ = Reading::copying;
  if (pipe_.held()) pipe_.release(pipes);
  return Stop::needRead;
}

inline StreamCopier::Outcome StreamCopier::spliceIn(Turn& turn) {
  const ssize_t n =
      ::splice(turn.in, nullptr, pipe_.writeEnd(), nullptr, spliceChunk(turn.out), kSpliceFlags);
  if (n > 0) {
    inPipe_ = static_cast<uint32_t>(n);
    // Run dry: the next bytes are read as small messages again.
    if (inPipe_ < kDrainedBelow) reading_ = Reading::drainedAfterSplice;
    return std::nullopt;
  }
  if (n < 0 && errno == EINTR) return std::nullopt;
  // The pipe is empty here, so EAGAIN means the source is.
  if (n < 0 && errno == EAGAIN) {
    pipe_.release(turn.pipes);
    reading_ = Reading::copying;
    return Stop::needRead;
  }
  if (n == 0) {
    pipe_.release(turn.pipes);
    return Stop::endOfStream;
  }
  return fail(Stop::readFailed, errno, turn.pipes);
}

inline StreamCopier::Outcome StreamCopier::copyIn(Turn& turn) {
  // Nothing is held here: no pipe bytes, no pending bytes.
  if (pipe_.held()) pipe_.release(turn.pipes);
  const ssize_t n = ::recv(turn.in, turn.copyBuffer.data(), turn.copyBuffer.size(), MSG_DONTWAIT);
  if (n == 0) return Stop::endOfStream;
  if (n < 0) {
    if (errno == EINTR) return std::nullopt;
    if (errno == EAGAIN) return Stop::needRead;
    return fail(Stop::readFailed, errno, turn.pipes);
  }
  const auto length = static_cast<size_t>(n);
  reading_ = length < turn.copyBuffer.size() ? Reading::drainedAfterCopy : Reading::splicing;
  return sendCopied(turn, length);
}

// The copy buffer holds the bytes only until the call ends: what the
// destination does not take now moves to the copier's own.
inline StreamCopier::Outcome StreamCopier::sendCopied(Turn& turn, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    const ssize_t n =
        ::send(turn.out, turn.copyBuffer.data() + sent, length - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    return fail(Stop::writeFailed, n == 0 ? EPIPE : errno, turn.pipes);
  }
  if (sent < length) {
    turn.moved += sent;
    keep(turn.copyBuffer.subspan(sent, length - sent));
    return Stop::needWrite;
  }
  return turn.wrote(sent);
}

}  // namespace vantrel::tcp
