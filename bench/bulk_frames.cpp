/*
 * Produces and verifies a stream of numbered frames without building a frame in memory.
 * FrameWriter hands out pointers to the unsent rest of the current frame, and the caller reports
 * what the socket took through advance() before it asks again. FrameChecker runs the same sequence
 * in reverse over pieces of any size, and both sides read the payload from one shared table.
 */
#include "bulk_frames.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace bench {

namespace {

// No short period, so that a piece checked at the wrong offset fails.
std::array<uint8_t, kFramePayload> makePattern() {
  std::array<uint8_t, kFramePayload> bytes{};
  // The seed must not be zero, since these shifts and xors would then give zero for ever. It is
  // fixed, so separate processes build the same table.
  uint32_t x = 0x9e3779b9u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

}  // namespace

std::span<const uint8_t> framePattern() {
  static const std::array<uint8_t, kFramePayload> pattern = makePattern();
  return pattern;
}

int FrameWriter::pending(iovec* iov) {
  if (ended_) return 0;
  // finishing_ is looked at only here, so a finish() in mid-frame lets that frame go out whole.
  // The pieces point into header_, which stays unchanged until the frame is done.
  if (offset_ == 0) {
    ending_ = finishing_;
    header_ = FrameHeader{seq_, ending_ ? 0u : kFramePayload, stream_};
  }
  int n = 0;
  if (offset_ < sizeof header_) {
    iov[n++] = {reinterpret_cast<char*>(&header_) + offset_, sizeof header_ - offset_};
  }
  if (!ending_) {
    // At offset_ 1016 the 16 header bytes are out, so the payload resumes at byte 1000 with 130072
    // bytes left.
    const size_t at = offset_ > sizeof header_ ? offset_ - sizeof header_ : 0;
    iov[n++] = {const_cast<uint8_t*>(framePattern().data()) + at, kFramePayload - at};
  }
  return n;
}

// `n` must not exceed what pending() offered: offset_ restarts at 0 when a frame completes, and
// any excess would be lost. The end header uses a sequence number but does not count in sent_.
void FrameWriter::advance(size_t n) {
  offset_ += n;
  const size_t frame = sizeof header_ + (ending_ ? 0 : kFramePayload);
  if (offset_ < frame) return;
  offset_ = 0;
  ++seq_;
  if (ending_) {
    ended_ = true;
    return;
  }
  ++sent_.frames;
  sent_.bytes += kFramePayload;
}

FrameChecker::Verdict FrameChecker::bad(std::string what) {
  fault_ = std::move(what);
  return Verdict::kBad;
}

FrameChecker::Verdict FrameChecker::consume(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (ended_)
      return bad(fmt::format("{} bytes after the end of stream {}", bytes.size(), stream_));
    if (payloadLeft_ == 0) {
      const size_t take = std::min(sizeof header_ - headerGot_, bytes.size());
      std::memcpy(header_ + headerGot_, bytes.data(), take);
      headerGot_ += take;
      bytes = bytes.subspan(take);
      // A header can be split over several reads; the part so far stays in header_ until the next
      // call.
      if (headerGot_ < sizeof header_) break;
      headerGot_ = 0;
      FrameHeader h;
      std::memcpy(&h, header_, sizeof h);
      // The first frame decides the stream id, and each later one must repeat it.
      if (nextSeq_ == 0) stream_ = h.stream;
      if (h.seq != nextSeq_ || h.stream != stream_)
        return bad(fmt::format("frame {} of stream {} where frame {} of stream {} was due", h.seq,
                               h.stream, nextSeq_, stream_));
      // This bound also keeps the memcmp below inside the pattern table.
      if (h.length > kFramePayload)
        return bad(fmt::format("frame {} of stream {} claims {} bytes", h.seq, h.stream, h.length));
      ++nextSeq_;
      if (h.length == 0) {
        ended_ = true;
        continue;
      }
      payloadLeft_ = h.length;
      payloadAt_ = 0;
      continue;
    }
    const size_t take = std::min<size_t>(payloadLeft_, bytes.size());
    // memcmp only tells that this piece differs, so the message gives the offset where the piece
    // starts. nextSeq_ has already moved on, hence the minus one.
    if (std::memcmp(bytes.data(), framePattern().data() + payloadAt_, take) != 0)
      return bad(fmt::format("frame {} of stream {}: payload differs at or after byte {}",
                             nextSeq_ - 1, stream_, payloadAt_));
    payloadAt_ += static_cast<uint32_t>(take);
    payloadLeft_ -= static_cast<uint32_t>(take);
    receipt_.bytes += take;
    bytes = bytes.subspan(take);
    if (payloadLeft_ == 0) ++receipt_.frames;
  }
  return ended_ ? Verdict::kEnded : Verdict::kMore;
}

}  // namespace bench
