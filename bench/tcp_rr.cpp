// Request/response over N connections: each sends one request, waits for
// the whole echo, checks it, and sends the next.

#include "modes.h"
#include "payload.h"
#include "rr_engine.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace bench {

// Splits the connections over threads that each run rrThread, opens one window for all of them and
// merges their results. Returns 2 for a bad target, 1 after a fault or without a counted reply,
// otherwise 0.
int runTcpRr(const Options& options) {
  auto target = parseEndpoint(options.text("target"));
  if (!target) {
    fmt::print(stderr, "vantrel-bench: tcp-rr wants --target host:port\n");
    return 2;
  }
  RrShared shared;
  shared.target = *target;
  shared.size = std::max<size_t>(kMinPayload, static_cast<size_t>(options.number("size", 64)));
  const auto seconds = static_cast<uint64_t>(std::max(1L, options.number("seconds", 5)));
  const long conns = std::max(1L, options.number("conns", 1));
  // Never more threads than connections: the default single connection runs on one thread,
  // although `threads` defaults to 4.
  const long threads = std::clamp(options.number("threads", 4), 1L, conns);

  // Sized before the threads start, as each holds a reference to its own element.
  std::vector<RrResult> results(static_cast<size_t>(threads));
  StartLine start(threads);
  std::vector<std::thread> workers;
  for (long t = 0; t < threads; ++t) {
    std::vector<uint32_t> ids;
    // With 10 connections and 4 threads, thread 1 gets 1, 5 and 9.
    for (long c = t; c < conns; c += threads) ids.push_back(static_cast<uint32_t>(c));
    workers.emplace_back(rrThread, std::ref(shared), std::move(ids), std::ref(start),
                         std::ref(results[static_cast<size_t>(t)]));
  }
  // Every thread counts from the moment all have connected.
  start.open(0, seconds * 1'000'000'000u);
  for (auto& worker : workers) worker.join();

  RrResult total;
  for (auto& r : results) {
    total.requests += r.requests;
    total.latencies.merge(r.latencies);
  }
  // Divides by the window's length, which fits because replies after its end are not counted.
  const double rps = static_cast<double>(total.requests) / static_cast<double>(seconds);
  fmt::print(
      "mode=tcp-rr conns={} size={} seconds={} requests={} rps={:.0f} p50_us={:.1f} "
      "p99_us={:.1f} p999_us={:.1f} errors={}\n",
      conns, shared.size, seconds, total.requests, rps, total.latencies.percentileUs(50),
      total.latencies.percentileUs(99), total.latencies.percentileUs(99.9), shared.faults.count());
  if (!shared.faults.any() && total.requests == 0)
    fmt::print(stderr, "vantrel-bench: no reply came back\n");
  return shared.faults.any() || total.requests == 0 ? 1 : 0;
}

}  // namespace bench
