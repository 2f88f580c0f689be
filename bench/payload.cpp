/*
 * Writes and recognises payloads that can be computed again from the stream and sequence number.
 * Both directions go through patternByte(), so a change there keeps them in agreement.
 */
#include "payload.h"

#include <cstring>

namespace bench {

namespace {

uint8_t patternByte(uint32_t stream, uint64_t seq, size_t i) {
  // Without the last term the bytes would repeat every 256 positions. Stream 1, seq 2, i 12 gives
  // 62 + 17 + 84 + 0 = 163.
  return static_cast<uint8_t>(seq * 31u + stream * 17u + i * 7u + (i >> 8));
}

}  // namespace

void fillPayload(std::span<uint8_t> out, uint32_t stream, uint64_t seq) {
  // `out` must hold kMinPayload bytes; these copies do not check it.
  std::memcpy(out.data(), &seq, sizeof seq);
  std::memcpy(out.data() + sizeof seq, &stream, sizeof stream);
  for (size_t i = kMinPayload; i < out.size(); ++i) out[i] = patternByte(stream, seq, i);
}

bool payloadMatches(std::span<const uint8_t> got, uint32_t stream, uint64_t seq) {
  if (got.size() < kMinPayload) return false;
  uint64_t gotSeq;
  uint32_t gotStream;
  std::memcpy(&gotSeq, got.data(), sizeof gotSeq);
  std::memcpy(&gotStream, got.data() + sizeof gotSeq, sizeof gotStream);
  if (gotSeq != seq || gotStream != stream) return false;
  for (size_t i = kMinPayload; i < got.size(); ++i)
    if (got[i] != patternByte(stream, seq, i)) return false;
  return true;
}

uint64_t payloadSeq(std::span<const uint8_t> got) {
  uint64_t seq = 0;
  // Too short a payload gives 0, which looks the same as a real sequence number 0.
  if (got.size() >= sizeof seq) std::memcpy(&seq, got.data(), sizeof seq);
  return seq;
}

}  // namespace bench
