#pragma once
// The bytes of a bulk stream: frames of a 16-byte header (sequence number,
// payload length, stream id) and a payload that is the same fixed pattern
// in every frame. The sink checks every payload byte with memcmp against one
// table, and the sequence numbers catch a frame lost, repeated or moved.
// A header of length 0 ends the stream and asks the sink for a Receipt of
// what it checked, so the sender learns that every byte arrived without a
// half-close, which not every forwarder relays.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace bench {

struct FrameHeader {
  uint64_t seq = 0;
  uint32_t length = 0;  // payload bytes; 0 ends the stream
  uint32_t stream = 0;
};
static_assert(sizeof(FrameHeader) == 16);

// The sink's answer to the end of a stream.
struct Receipt {
  uint64_t frames = 0;
  uint64_t bytes = 0;  // payload bytes, every one checked
};
static_assert(sizeof(Receipt) == 16);

constexpr uint32_t kFramePayload = 128 * 1024;

// kFramePayload bytes, the payload of every frame.
std::span<const uint8_t> framePattern();

// The sender's position in its stream of frames.
class FrameWriter {
 public:
  explicit FrameWriter(uint32_t stream) : stream_(stream) {}
  // What is left of the current frame (or of the end header), at most two
  // pieces; `iov` must hold two.
  int pending(iovec* iov);
  // Accounts `n` bytes as sent.
  void advance(size_t n);
  // From the next frame boundary on, only the end header is left.
  void finish() { finishing_ = true; }
  // True once the end header has gone out in full.
  bool ended() const { return ended_; }
  // True between two frames (and before the first).
  bool atBoundary() const { return offset_ == 0; }
  // What the sink must answer once the stream has ended.
  Receipt sent() const { return sent_; }

 private:
  uint32_t stream_;
  uint64_t seq_ = 0;
  size_t offset_ = 0;  // into the current frame, header included
  bool finishing_ = false;
  bool ending_ = false;  // the current frame is the end header
  bool ended_ = false;
  FrameHeader header_{};
  Receipt sent_{};
};

// The sink's check of one connection's bytes, fed in whatever pieces the
// reads deliver.
class FrameChecker {
 public:
  enum class Verdict { kMore, kEnded, kBad };
  Verdict consume(std::span<const uint8_t> bytes);
  Receipt receipt() const { return receipt_; }
  // What was wrong, once consume() said kBad.
  const std::string& fault() const { return fault_; }

 private:
  Verdict bad(std::string what);

  uint8_t header_[sizeof(FrameHeader)] = {};
  size_t headerGot_ = 0;
  uint32_t payloadLeft_ = 0;
  uint32_t payloadAt_ = 0;
  uint64_t nextSeq_ = 0;
  uint32_t stream_ = 0;
  bool ended_ = false;
  Receipt receipt_{};
  std::string fault_;
};

}  // namespace bench
