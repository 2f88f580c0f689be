#pragma once
// One bulk stream at a sink: its frames checked as they come, and the end
// of the stream answered with a receipt. Shared by the tcp-sink backend and
// the sink side of the mixed backend.

#include "bulk_frames.h"
#include "net.h"
#include "report.h"

#include <cstddef>
#include <cstdint>

namespace bench {

// Large reads keep the sink's share of each byte small: one system call
// moves what a relay's splice of a full pipe delivers, and more.
constexpr size_t kSinkBuffer = 1024 * 1024;

struct SinkConn {
  Fd fd;
  FrameChecker checker;
};

// Reads what is there, a few reads at most so that one busy stream cannot
// starve the others of the same thread, into buffer (kSinkBuffer bytes).
// True while the connection is to stay; a stream that goes wrong is closed,
// so its sender sees no receipt.
bool drainFrames(SinkConn& conn, uint8_t* buffer, Faults& faults);

}  // namespace bench
