#pragma once
// The bytes of every request: a function of the stream and the sequence
// number, so a reply can be checked byte for byte without keeping a copy.

#include <cstddef>
#include <cstdint>
#include <span>

namespace bench {

// At least 12 bytes: the sequence number and the stream id lead.
void fillPayload(std::span<uint8_t> out, uint32_t stream, uint64_t seq);
bool payloadMatches(std::span<const uint8_t> got, uint32_t stream, uint64_t seq);
// The sequence number a payload claims to be (for a late datagram).
uint64_t payloadSeq(std::span<const uint8_t> got);

constexpr size_t kMinPayload = 12;

}  // namespace bench
