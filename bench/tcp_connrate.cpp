// Connection rate: each worker connects, sends one request, checks the
// echo, closes, and starts over at once.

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

// One worker. It is reused cycle after cycle: begin() opens a fresh socket in it and finish()
// closes that socket, while the id and the buffers stay.
struct Slot {
  Fd fd;
  uint32_t id = 0;
  uint64_t seq = 0;
  bool connecting = false;
  bool done = false;
  size_t got = 0;
  uint64_t startedAt = 0;
  std::vector<uint8_t> request;
  std::vector<uint8_t> reply;
};

struct RateShared {
  Endpoint target;
  size_t size = 64;
  uint64_t seconds = 5;
  Faults faults;
};

struct RateResult {
  uint64_t cycles = 0;
  Latencies latencies;
};

// Runs a thread's share of workers as state machines: begin() starts a connect, step() takes each
// epoll event from connected to sent to echoed, and finish() or fail() ends the cycle. open_
// counts the cycles under way, and run() returns when it reaches 0.
class RateThread {
 public:
  RateThread(RateShared& shared, std::vector<uint32_t> ids) : shared_(shared), slots_(ids.size()) {
    for (size_t i = 0; i < ids.size(); ++i) {
      slots_[i].id = ids[i];
      slots_[i].request.resize(shared.size);
      slots_[i].reply.resize(shared.size);
    }
  }

  void run(std::barrier<>& ready, RateResult& out) {
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    out.latencies.reserve(1 << 20);
    // Epoll and the latency store are set up before the barrier, so that this work falls outside
    // the measured time.
    ready.arrive_and_wait();
    deadline_ = nowNs() + shared_.seconds * 1'000'000'000u;
    const uint64_t drainDeadline = deadline_ + 3'000'000'000u;
    for (auto& slot : slots_) begin(slot);
    epoll_event events[256];
    while (open_ > 0) {
      if (nowNs() > drainDeadline) {
        shared_.faults.add(fmt::format("{} exchanges never finished", open_));
        break;
      }
      // The 100 ms limit brings the loop back to the drain check even when no socket has an event.
      const int n = ::epoll_wait(epoll_.get(), events, 256, 100);
      for (int i = 0; i < n; ++i) step(*static_cast<Slot*>(events[i].data.ptr), out);
    }
  }

 private:
  // Closing the socket also takes it out of the epoll set, so no separate removal is needed.
  void finish(Slot& slot) {
    slot.fd.reset();
    slot.done = true;
    --open_;
  }

  void fail(Slot& slot, const std::string& what) {
    shared_.faults.add(fmt::format("worker {} cycle {}: {}", slot.id, slot.seq, what));
    finish(slot);
  }

  void begin(Slot& slot) {
    // Counted before anything can fail, because fail() goes through finish(), which takes one off
    // again.
    ++open_;
    slot.done = false;
    slot.got = 0;
    // The latency starts here, before the socket exists, so it includes creating it, connecting
    // and the whole echo.
    slot.startedAt = nowNs();
    slot.fd = Fd(::socket(shared_.target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!slot.fd.valid()) return fail(slot, fmt::format("socket: {}", std::strerror(errno)));
    setNoDelay(slot.fd.get());
    // The last argument shifts with worker and cycle: worker 3 passes 3 in its first cycle and 4
    // in its second.
    if (!bindSource(slot.fd.get(), shared_.target, slot.id + slot.seq))
      return fail(slot, fmt::format("bind: {}", std::strerror(errno)));
    const int rc = ::connect(slot.fd.get(), shared_.target.sa(), shared_.target.len);
    if (rc != 0 && errno != EINPROGRESS)
      return fail(slot, fmt::format("connect: {}", std::strerror(errno)));
    // A non-blocking connect may complete at once. Then there is no EPOLLOUT to wait for, and the
    // request goes out at the end of this method.
    slot.connecting = rc != 0;
    epoll_event event{static_cast<uint32_t>(slot.connecting ? EPOLLOUT : EPOLLIN), {.ptr = &slot}};
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, slot.fd.get(), &event);
    if (!slot.connecting) sendRequest(slot);
  }

  void sendRequest(Slot& slot) {
    fillPayload(slot.request, slot.id, slot.seq);
    if (!sendAll(slot.fd.get(), slot.request.data(), slot.request.size()))
      fail(slot, fmt::format("send: {}", std::strerror(errno)));
  }

  void step(Slot& slot, RateResult& out) {
    if (slot.done) return;
    if (slot.connecting) {
      // The socket turns writable when a connect fails as well as when it succeeds; SO_ERROR tells
      // the two apart.
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(slot.fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) return fail(slot, fmt::format("connect: {}", std::strerror(error)));
      slot.connecting = false;
      // From here only the echo matters. Left on EPOLLOUT, a writable socket would wake the loop
      // again and again.
      epoll_event event{EPOLLIN, {.ptr = &slot}};
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, slot.fd.get(), &event);
      return sendRequest(slot);
    }
    const ssize_t n =
        ::recv(slot.fd.get(), slot.reply.data() + slot.got, slot.reply.size() - slot.got, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return fail(slot, n == 0 ? "closed before the whole echo" : std::strerror(errno));
    slot.got += static_cast<size_t>(n);
    if (slot.got < slot.reply.size()) return;
    if (!payloadMatches(slot.reply, slot.id, slot.seq)) return fail(slot, "echo differs");
    // Read before the socket is closed, so the close is not part of the latency.
    const uint64_t at = nowNs();
    finish(slot);
    if (at <= deadline_) {
      ++out.cycles;
      out.latencies.add(at - slot.startedAt);
    }
    ++slot.seq;
    // After the deadline or any thread's fault the slot stays closed, which lets open_ run down to
    // 0.
    if (at < deadline_ && !shared_.faults.any()) begin(slot);
  }

  RateShared& shared_;
  std::vector<Slot> slots_;
  Fd epoll_;
  uint64_t deadline_ = 0;
  size_t open_ = 0;
};

}  // namespace

int runTcpConnRate(const Options& options) {
  auto target = parseEndpoint(options.text("target"));
  if (!target) {
    fmt::print(stderr, "vantrel-bench: tcp-connrate wants --target host:port\n");
    return 2;
  }
  RateShared shared;
  shared.target = *target;
  shared.size = std::max<size_t>(kMinPayload, static_cast<size_t>(options.number("size", 64)));
  shared.seconds = static_cast<uint64_t>(std::max(1L, options.number("seconds", 5)));
  const long workers = std::max(1L, options.number("workers", 32));
  // No more threads than workers, so each thread has at least one.
  const long threads = std::clamp(options.number("threads", 4), 1L, workers);

  std::vector<RateResult> results(static_cast<size_t>(threads));
  std::vector<RateThread> loops;
  for (long t = 0; t < threads; ++t) {
    std::vector<uint32_t> ids;
    // Worker ids are dealt in strides: with 32 workers and 4 threads, thread 1 gets 1, 5, 9 and so
    // on up to 29.
    for (long w = t; w < workers; w += threads) ids.push_back(static_cast<uint32_t>(w));
    loops.emplace_back(shared, std::move(ids));
  }
  // One place more than there are threads, for the main thread's own arrival below.
  std::barrier ready(threads + 1);
  std::vector<std::thread> running;
  for (long t = 0; t < threads; ++t)
    running.emplace_back(&RateThread::run, &loops[static_cast<size_t>(t)], std::ref(ready),
                         std::ref(results[static_cast<size_t>(t)]));
  ready.arrive_and_wait();
  for (auto& thread : running) thread.join();

  RateResult total;
  for (auto& r : results) {
    total.cycles += r.cycles;
    total.latencies.merge(r.latencies);
  }
  fmt::print(
      "mode=tcp-connrate workers={} size={} seconds={} conns={} cps={:.0f} p50_us={:.1f} "
      "p99_us={:.1f} errors={}\n",
      workers, shared.size, shared.seconds, total.cycles,
      static_cast<double>(total.cycles) / static_cast<double>(shared.seconds),
      total.latencies.percentileUs(50), total.latencies.percentileUs(99), shared.faults.count());
  // Without a fault nothing has yet explained the exit status 1 that zero cycles lead to.
  if (!shared.faults.any() && total.cycles == 0)
    fmt::print(stderr, "vantrel-bench: no reply came back\n");
  return shared.faults.any() || total.cycles == 0 ? 1 : 0;
}

}  // namespace bench
