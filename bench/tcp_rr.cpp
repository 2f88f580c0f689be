// Request/response over N connections: each sends one request, waits for
// the whole echo, checks it, and sends the next.

#include "latency.h"
#include "modes.h"
#include "net.h"
#include "payload.h"
#include "report.h"

#include <sys/epoll.h>

#include <algorithm>
#include <barrier>
#include <thread>
#include <vector>

namespace bench {

namespace {

struct RrConn {
  Fd fd;
  uint32_t id = 0;
  uint64_t seq = 0;
  size_t got = 0;
  uint64_t sentAt = 0;
  bool done = false;
  std::vector<uint8_t> request;
  std::vector<uint8_t> reply;
};

struct RrShared {
  Endpoint target;
  size_t size = 64;
  uint64_t seconds = 5;
  Faults faults;
};

struct RrResult {
  uint64_t requests = 0;
  Latencies latencies;
};

bool sendRequest(RrConn& conn, RrShared& shared) {
  fillPayload(conn.request, conn.id, conn.seq);
  conn.got = 0;
  conn.sentAt = nowNs();
  if (sendAll(conn.fd.get(), conn.request.data(), conn.request.size())) return true;
  shared.faults.add(fmt::format("stream {}: send failed: {}", conn.id, std::strerror(errno)));
  return false;
}

void rrThread(RrShared& shared, std::vector<uint32_t> ids, std::barrier<>& ready, RrResult& out) {
  std::vector<RrConn> conns(ids.size());
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  for (size_t i = 0; i < ids.size(); ++i) {
    RrConn& conn = conns[i];
    conn.id = ids[i];
    conn.request.resize(shared.size);
    conn.reply.resize(shared.size);
    conn.fd = connectTcp(shared.target);
    if (!conn.fd.valid()) {
      shared.faults.add(
          fmt::format("connect {}: {}", renderEndpoint(shared.target), std::strerror(errno)));
      conn.done = true;
      continue;
    }
    epoll_event event{EPOLLIN, {.ptr = &conn}};
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, conn.fd.get(), &event);
  }
  ready.arrive_and_wait();
  // Every thread counts its own window from the moment all have connected.
  const uint64_t start = nowNs();
  const uint64_t deadline = start + shared.seconds * 1'000'000'000u;
  const uint64_t drainDeadline = deadline + 3'000'000'000u;
  out.latencies.reserve(1 << 20);
  size_t open = 0;
  for (auto& conn : conns)
    if (!conn.done && !shared.faults.any()) {
      if (sendRequest(conn, shared))
        ++open;
      else
        conn.done = true;
    }
  epoll_event events[256];
  while (open > 0) {
    const uint64_t now = nowNs();
    if (now > drainDeadline) {
      shared.faults.add(fmt::format("{} replies never came back", open));
      break;
    }
    const int ready_ = ::epoll_wait(epoll.get(), events, 256, 100);
    for (int i = 0; i < ready_; ++i) {
      auto& conn = *static_cast<RrConn*>(events[i].data.ptr);
      if (conn.done) continue;
      const ssize_t n =
          ::recv(conn.fd.get(), conn.reply.data() + conn.got, conn.reply.size() - conn.got, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        shared.faults.add(fmt::format("stream {}: {} after {} requests", conn.id,
                                      n == 0 ? "closed by peer" : std::strerror(errno), conn.seq));
        conn.done = true;
        --open;
        continue;
      }
      conn.got += static_cast<size_t>(n);
      if (conn.got < conn.reply.size()) continue;
      const uint64_t at = nowNs();
      if (!payloadMatches(conn.reply, conn.id, conn.seq)) {
        shared.faults.add(
            fmt::format("stream {}: reply {} differs from its request", conn.id, conn.seq));
        conn.done = true;
        --open;
        continue;
      }
      if (at <= deadline) {
        ++out.requests;
        out.latencies.add(at - conn.sentAt);
      }
      ++conn.seq;
      if (at > deadline || shared.faults.any() || !sendRequest(conn, shared)) {
        conn.done = true;
        --open;
      }
    }
  }
}

}  // namespace

int runTcpRr(const Options& options) {
  auto target = parseEndpoint(options.text("target"));
  if (!target) {
    fmt::print(stderr, "vantrel-bench: tcp-rr wants --target host:port\n");
    return 2;
  }
  RrShared shared;
  shared.target = *target;
  shared.size = std::max<size_t>(kMinPayload, static_cast<size_t>(options.number("size", 64)));
  shared.seconds = static_cast<uint64_t>(std::max(1L, options.number("seconds", 5)));
  const long conns = std::max(1L, options.number("conns", 1));
  const long threads = std::clamp(options.number("threads", 4), 1L, conns);

  std::vector<RrResult> results(static_cast<size_t>(threads));
  std::barrier ready(threads + 1);
  std::vector<std::thread> workers;
  for (long t = 0; t < threads; ++t) {
    std::vector<uint32_t> ids;
    for (long c = t; c < conns; c += threads) ids.push_back(static_cast<uint32_t>(c));
    workers.emplace_back(rrThread, std::ref(shared), std::move(ids), std::ref(ready),
                         std::ref(results[static_cast<size_t>(t)]));
  }
  ready.arrive_and_wait();
  for (auto& worker : workers) worker.join();

  RrResult total;
  for (auto& r : results) {
    total.requests += r.requests;
    total.latencies.merge(r.latencies);
  }
  const double rps = static_cast<double>(total.requests) / static_cast<double>(shared.seconds);
  fmt::print(
      "mode=tcp-rr conns={} size={} seconds={} requests={} rps={:.0f} p50_us={:.1f} "
      "p99_us={:.1f} errors={}\n",
      conns, shared.size, shared.seconds, total.requests, rps, total.latencies.percentileUs(50),
      total.latencies.percentileUs(99), shared.faults.count());
  if (!shared.faults.any() && total.requests == 0)
    fmt::print(stderr, "vantrel-bench: no reply came back\n");
  return shared.faults.any() || total.requests == 0 ? 1 : 0;
}

}  // namespace bench
