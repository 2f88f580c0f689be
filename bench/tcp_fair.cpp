// Bulk streams and request/response connections at once, each to a target
// of its own (through one forwarder, its two listeners), or both to one
// (one listener, in front of the mixed backend, which tells the kinds
// apart): how much the bulk load delays the small exchanges, and how much
// bulk gets through meanwhile.
// The bulk streams run on threads of their own, apart from the exchanges,
// and --rr-cpus / --bulk-cpus keep the two kinds on CPUs of their own, so
// that a reply never waits behind the client's own sending.

#include "bulk_frames.h"
#include "cpus.h"
#include "modes.h"
#include "payload.h"
#include "rr_engine.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {

namespace {

// Sends per stream and turn, so that the streams of one thread take turns.
constexpr int kSendsPerTurn = 4;
// Time to finish the last frame and hear back once the window has ended.
constexpr uint64_t kFinishNs = 10'000'000'000u;

// A stream has two phases: it sends frames until its writer has ended, then collects the sink's
// receipt, with receiptGot as the count of receipt bytes read so far.
struct BulkStream {
  Fd fd;
  FrameWriter writer;
  Receipt receipt{};
  size_t receiptGot = 0;
  bool done = false;
};

struct BulkResult {
  uint64_t bytes = 0;  // sent inside the window, frame headers included
  uint64_t cpuNs = 0;
  uint64_t wallNs = 0;
};

// Keeps a thread's bulk streams sending from the moment the start line opens, through the warm-up
// and the window, then ends each stream and compares the sink's receipt with what was sent. Target
// and fault record are held by reference and must outlive run().
class BulkThread {
 public:
  BulkThread(const Endpoint& target, Faults& faults) : target_(target), faults_(faults) {}

  void run(const std::vector<uint32_t>& ids, StartLine& start, BulkResult& out) {
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    streams_.reserve(ids.size());
    for (uint32_t id : ids) {
      streams_.push_back({connectTcp(target_), FrameWriter(id)});
      BulkStream& s = streams_.back();
      if (!s.fd.valid()) {
        faults_.add(fmt::format("connect {}: {}", renderEndpoint(target_), std::strerror(errno)));
        // A failed stream is not counted in open_, and the thread still goes on to the start line,
        // which expects every thread.
        s.done = true;
        continue;
      }
      ++open_;
    }
    // Epoll keeps a pointer to each stream, so they are registered only once the vector has all
    // its elements.
    for (auto& s : streams_)
      if (!s.done) watch(s, EPOLL_CTL_ADD, EPOLLOUT);
    const Window window = start.wait();
    // There is no sleep until window.startNs here: sending during the warm-up is what brings the
    // load up to pace.
    loop(window, out);
  }

 private:
  void watch(BulkStream& s, int op, uint32_t events) {
    epoll_event event{events, {.ptr = &s}};
    ::epoll_ctl(epoll_.get(), op, s.fd.get(), &event);
  }

  void fail(BulkStream& s, const std::string& what) {
    faults_.add(fmt::format("bulk stream: {}", what));
    s.done = true;
    s.fd.reset();
    --open_;
  }

  // Moves through three phases by the clock: warm-up, where bytes go uncounted; the window, where
  // they count; and finishing, where streams send their rest and wait for receipts. The phase is
  // settled before epoll_wait, so one batch of events is counted as a whole or not at all.
  void loop(const Window& window, BulkResult& out) {
    bool counting = false;
    bool finishing = false;
    uint64_t cpuAtStart = 0;
    epoll_event events[64];
    while (open_ > 0) {
      const uint64_t now = nowNs();
      if (!counting && !finishing && now >= window.startNs) {
        counting = true;
        cpuAtStart = threadCpuNs();
      }
      if (!finishing && now >= window.endNs) {
        finishing = true;
        counting = false;
        // CPU and wall time stop at the window's end, so finishing the last frames does not enter
        // the load figures.
        out.cpuNs = threadCpuNs() - cpuAtStart;
        out.wallNs = now - window.startNs;
        for (auto& s : streams_) s.writer.finish();
      }
      if (now > window.endNs + kFinishNs) {
        faults_.add(fmt::format("{} bulk streams never got their receipt", open_));
        return;
      }
      // Before the window ends, a fault in any thread makes the run void, so this one stops at
      // once. Once finishing, it goes on, so that the remaining streams still get their receipts
      // checked.
      if (faults_.any() && !finishing) return;
      const int ready = ::epoll_wait(epoll_.get(), events, 64, 100);
      for (int i = 0; i < ready; ++i) {
        auto& s = *static_cast<BulkStream*>(events[i].data.ptr);
        if (s.done) continue;
        // The writer's state picks the direction: an unfinished stream was woken to send, an ended
        // one to read.
        if (!s.writer.ended())
          send(s, counting ? &out.bytes : nullptr);
        else
          readReceipt(s);
      }
    }
  }

  // Sends at most kSendsPerTurn times, then lets the next stream have its turn. A null `counted`
  // means that the bytes fall outside the window.
  void send(BulkStream& s, uint64_t* counted) {
    for (int turn = 0; turn < kSendsPerTurn && !s.writer.ended(); ++turn) {
      iovec iov[2];
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(s.writer.pending(iov));
      const ssize_t n = ::sendmsg(s.fd.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) return fail(s, std::strerror(errno));
      // The kernel may take only part of the pending pieces; the writer moves on by just what was
      // taken.
      s.writer.advance(static_cast<size_t>(n));
      if (counted != nullptr) *counted += static_cast<uint64_t>(n);
    }
    // Nothing is left to send, so the stream now waits for input; a socket still watched for
    // EPOLLOUT would keep waking the loop.
    if (s.writer.ended()) watch(s, EPOLL_CTL_MOD, EPOLLIN);
  }

  void readReceipt(BulkStream& s) {
    // The sink sends the Receipt struct as raw bytes, so it is put together in place and both ends
    // need the same layout. It may arrive in pieces, hence the offset.
    auto* into = reinterpret_cast<uint8_t*>(&s.receipt) + s.receiptGot;
    const ssize_t n = ::recv(s.fd.get(), into, sizeof s.receipt - s.receiptGot, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0)
      return fail(
          s, n == 0 ? "closed before its receipt (the sink found a fault)" : std::strerror(errno));
    s.receiptGot += static_cast<size_t>(n);
    if (s.receiptGot < sizeof s.receipt) return;
    // The sink has already checked the content of what reached it; equal frame and byte counts
    // show that nothing went missing on the way.
    const Receipt sent = s.writer.sent();
    if (s.receipt.frames != sent.frames || s.receipt.bytes != sent.bytes)
      return fail(s, fmt::format("the sink checked {} frames ({} bytes) of {} ({} bytes)",
                                 s.receipt.frames, s.receipt.bytes, sent.frames, sent.bytes));
    s.done = true;
    s.fd.reset();
    --open_;
  }

  const Endpoint& target_;
  Faults& faults_;
  Fd epoll_;
  std::vector<BulkStream> streams_;
  size_t open_ = 0;
};

// `count` ids dealt out over `threads`, round robin.
std::vector<std::vector<uint32_t>> deal(long count, long threads) {
  // With 8 ids and 3 threads the shares are 0 3 6, 1 4 7 and 2 5. `threads` must be at least 1.
  std::vector<std::vector<uint32_t>> out(static_cast<size_t>(threads));
  for (long i = 0; i < count; ++i)
    out[static_cast<size_t>(i % threads)].push_back(static_cast<uint32_t>(i));
  return out;
}

// A failed pinning is recorded, but the thread carries on to the start line so that the others are
// not left waiting; the fault then ends the run.
void pinned(const std::vector<int>& cpus, Faults& faults) {
  if (!pinThisThread(cpus)) faults.add(fmt::format("pinning a thread: {}", std::strerror(errno)));
}

// Share of one CPU: 4 s of CPU time in a 5 s window give 0.80. The wall time stays 0 when a bulk
// thread stops before its window ends, hence the test.
double busy(uint64_t cpuNs, uint64_t wallNs) {
  return wallNs == 0 ? 0.0 : static_cast<double>(cpuNs) / static_cast<double>(wallNs);
}

}  // namespace

int runTcpFair(const Options& options) {
  const auto rrTarget = parseEndpoint(options.text("target"));
  const auto bulkTarget = parseEndpoint(options.text("bulk-target", options.text("target")));
  if (!rrTarget || !bulkTarget) {
    fmt::print(stderr, "vantrel-bench: tcp-fair wants --target (and --bulk-target) host:port\n");
    return 2;
  }
  RrShared shared;
  shared.target = *rrTarget;
  shared.size = std::max<size_t>(kMinPayload, static_cast<size_t>(options.number("size", 64)));
  const auto seconds = static_cast<uint64_t>(std::max(1L, options.number("seconds", 5)));
  const auto warmupNs =
      static_cast<uint64_t>(std::max(0L, options.number("warmup-ms", 500))) * 1'000'000u;
  const long streams = std::max(1L, options.number("streams", 8));
  const long bulkThreads = std::clamp(options.number("bulk-threads", streams), 1L, streams);
  const long conns = std::max(1L, options.number("conns", 4));
  const long rrThreads = std::clamp(options.number("threads", 4), 1L, conns);
  const auto rrCpus = parseCpuList(options.text("rr-cpus", ""));
  const auto bulkCpus = parseCpuList(options.text("bulk-cpus", ""));
  if (!rrCpus || !bulkCpus) {
    fmt::print(stderr, "vantrel-bench: --rr-cpus and --bulk-cpus want CPU lists (0-3,8)\n");
    return 2;
  }

  // With --rr-after-ms the exchanges connect only once the bulk streams
  // have run that long: they then arrive as a forwarder's interactive
  // connections do, while bulk relays already keep some of its threads
  // busy. Else every connection is made before any byte flows.
  const long rrAfterMs = std::max(0L, options.number("rr-after-ms", 0));
  const bool late = rrAfterMs > 0;
  StartLine bulkStart(bulkThreads + (late ? 0 : rrThreads));
  StartLine rrStart(late ? rrThreads : 0);
  StartLine& rrLine = late ? rrStart : bulkStart;
  std::vector<BulkResult> bulk(static_cast<size_t>(bulkThreads));
  std::vector<RrResult> rr(static_cast<size_t>(rrThreads));
  std::vector<std::thread> workers;
  const auto bulkIds = deal(streams, bulkThreads);
  for (size_t t = 0; t < bulk.size(); ++t)
    workers.emplace_back([&, t] {
      pinned(*bulkCpus, shared.faults);
      BulkThread(*bulkTarget, shared.faults).run(bulkIds[t], bulkStart, bulk[t]);
    });
  const auto rrIds = deal(conns, rrThreads);
  auto startRr = [&] {
    for (size_t t = 0; t < rr.size(); ++t)
      workers.emplace_back([&, t] {
        pinned(*rrCpus, shared.faults);
        rrThread(shared, rrIds[t], rrLine, rr[t]);
      });
  };
  if (!late) startRr();
  // The bulk streams start at once; the exchanges and the counting only once
  // the streams have reached their pace.
  const uint64_t lengthNs = seconds * 1'000'000'000u;
  const uint64_t bulkEndNs = nowNs() + warmupNs + lengthNs;
  bulkStart.open(warmupNs, lengthNs);
  if (late) {
    sleepUntilNs(nowNs() + static_cast<uint64_t>(rrAfterMs) * 1'000'000u);
    startRr();
    const uint64_t now = nowNs();
    // Counted to the end of the bulk window, or for one second at least.
    rrStart.open(0, bulkEndNs > now + 1'000'000'000u ? bulkEndNs - now : 1'000'000'000u);
  }
  for (auto& worker : workers) worker.join();

  uint64_t bytes = 0;
  double bulkBusiest = 0, bulkTotal = 0, rrBusiest = 0, rrTotal = 0;
  for (const auto& b : bulk) {
    bytes += b.bytes;
    bulkBusiest = std::max(bulkBusiest, busy(b.cpuNs, b.wallNs));
    bulkTotal += busy(b.cpuNs, b.wallNs);
  }
  RrResult total;
  for (auto& r : rr) {
    total.requests += r.requests;
    total.latencies.merge(r.latencies);
    rrBusiest = std::max(rrBusiest, busy(r.cpuNs, r.wallNs));
    rrTotal += busy(r.cpuNs, r.wallNs);
  }
  const double secs = static_cast<double>(seconds);
  uint64_t rrWallNs = 0;
  for (const auto& r : rr) rrWallNs = std::max(rrWallNs, r.wallNs);
  const double rrSecs = late && rrWallNs > 0 ? static_cast<double>(rrWallNs) / 1e9 : secs;
  fmt::print(
      "mode=tcp-fair streams={} conns={} size={} seconds={} bulk_gbps={:.2f} requests={} "
      "rps={:.0f} p50_us={:.1f} p99_us={:.1f} p999_us={:.1f} bulk_cpu_busiest={:.2f} "
      "bulk_cpu_total={:.2f} rr_cpu_busiest={:.2f} rr_cpu_total={:.2f} errors={}\n",
      streams, conns, shared.size, seconds, static_cast<double>(bytes) * 8 / secs / 1e9,
      total.requests, static_cast<double>(total.requests) / rrSecs,
      total.latencies.percentileUs(50), total.latencies.percentileUs(99),
      total.latencies.percentileUs(99.9), bulkBusiest, bulkTotal, rrBusiest, rrTotal,
      shared.faults.count());
  if (!shared.faults.any() && (total.requests == 0 || bytes == 0))
    fmt::print(stderr, "vantrel-bench: {}\n",
               bytes == 0 ? "no bulk byte went out" : "no reply came back");
  return shared.faults.any() || total.requests == 0 || bytes == 0 ? 1 : 0;
}

}  // namespace bench
