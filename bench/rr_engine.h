#pragma once
// Request/response over a thread's share of N connections: each sends one
// request, waits for the whole echo, checks it and sends the next. Used on
// its own (tcp-rr) and beside bulk streams (tcp-fair).

#include "latency.h"
#include "net.h"
#include "report.h"
#include "window.h"

#include <cstdint>
#include <vector>

namespace bench {

struct RrShared {
  Endpoint target;
  size_t size = 64;
  Faults faults;
};

struct RrResult {
  uint64_t requests = 0;  // exchanges that ended inside the window
  Latencies latencies;
  uint64_t cpuNs = 0;  // the thread's own, from the window's start to its last reply
  uint64_t wallNs = 0;
};

// Connects the connections `ids`, waits at `start`, and from the window's
// start on keeps one request in flight on each until the window ends.
void rrThread(RrShared& shared, std::vector<uint32_t> ids, StartLine& start, RrResult& out);

}  // namespace bench
