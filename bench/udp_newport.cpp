// UDP requests each from a new source port, as stub resolvers send DNS
// queries: at a fixed rate, every request opens a socket of its own, sends
// one datagram and waits for its echo, then closes the socket. A reply that
// has not come within the time-out counts as lost. After the load, the
// forwarder's descriptors and memory are read, so that what a flood of new
// clients leaves behind shows beside the rate.

#include "latency.h"
#include "net.h"
#include "options.h"
#include "payload.h"
#include "proc_stats.h"
#include "report.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace bench {

int runUdpNewPort(const Options& options);

namespace {

struct Request {
  Fd fd;
  uint64_t seq = 0;
  uint64_t sentAt = 0;
  bool open = true;
};

struct NewPortResult {
  uint64_t sent = 0;
  uint64_t answered = 0;
  uint64_t lost = 0;
  Latencies latencies;
};

}  // namespace

int runUdpNewPort(const Options& options) {
  auto target = parseEndpoint(options.text("target"));
  if (!target) {
    fmt::print(stderr, "vantrel-bench: udp-newport wants --target host:port\n");
    return 2;
  }
  const size_t size =
      std::clamp<size_t>(static_cast<size_t>(options.number("size", 64)), kMinPayload, 65000);
  const uint64_t seconds = static_cast<uint64_t>(std::max(1L, options.number("seconds", 5)));
  const uint64_t rate = static_cast<uint64_t>(std::max(1L, options.number("rate", 3000)));
  const uint64_t timeoutNs =
      static_cast<uint64_t>(std::max(1L, options.number("timeout-ms", 1000))) * 1'000'000u;
  std::vector<pid_t> pids;
  for (const auto& p : options.all("pid")) pids.push_back(static_cast<pid_t>(std::stol(p)));

  Faults faults;
  NewPortResult out;
  out.latencies.reserve(static_cast<size_t>(rate * seconds));
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  // Requests in the order they were sent, which is the order they time
  // out: at most rate * time-out of them are open at once.
  std::deque<std::unique_ptr<Request>> open;
  std::vector<uint8_t> payload(size);
  std::vector<uint8_t> reply(65536);
  const uint64_t start = nowNs();
  const uint64_t end = start + seconds * 1'000'000'000u;
  const uint64_t gapNs = std::max<uint64_t>(1, 1'000'000'000u / rate);
  uint64_t nextSend = start;
  epoll_event events[256];

  for (;;) {
    uint64_t now = nowNs();
    while (nextSend <= now && nextSend < end) {
      auto request = std::make_unique<Request>();
      request->seq = out.sent++;
      request->fd = Fd(::socket(target->family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      fillPayload(payload, 0, request->seq);
      if (!request->fd.valid() || ::connect(request->fd.get(), target->sa(), target->len) != 0 ||
          ::send(request->fd.get(), payload.data(), payload.size(), 0) < 0) {
        faults.add(fmt::format("request {}: {}", request->seq, std::strerror(errno)));
        break;
      }
      request->sentAt = nowNs();
      epoll_event event{EPOLLIN, {.ptr = request.get()}};
      ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, request->fd.get(), &event);
      open.push_back(std::move(request));
      nextSend += gapNs;
    }
    if (faults.any()) break;
    while (!open.empty() && (!open.front()->open || now >= open.front()->sentAt + timeoutNs)) {
      if (open.front()->open) ++out.lost;
      open.pop_front();
    }
    if (nextSend >= end && open.empty()) break;

    const uint64_t wake = std::min(nextSend < end ? nextSend : UINT64_MAX,
                                   open.empty() ? UINT64_MAX : open.front()->sentAt + timeoutNs);
    const int waitMs =
        static_cast<int>(std::min<uint64_t>((wake - std::min(wake, now)) / 1'000'000u, 100));
    const int n = ::epoll_wait(epoll.get(), events, 256, waitMs);
    for (int i = 0; i < n; ++i) {
      auto& request = *static_cast<Request*>(events[i].data.ptr);
      const ssize_t got = ::recv(request.fd.get(), reply.data(), reply.size(), 0);
      if (got < 0) {
        if (errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED)
          faults.add(fmt::format("request {}: recv: {}", request.seq, std::strerror(errno)));
        continue;
      }
      const std::span<const uint8_t> datagram(reply.data(), static_cast<size_t>(got));
      if (static_cast<size_t>(got) != size || !payloadMatches(datagram, 0, request.seq)) {
        faults.add(
            fmt::format("request {}: a reply of {} bytes that it never sent", request.seq, got));
        continue;
      }
      ++out.answered;
      out.latencies.add(nowNs() - request.sentAt);
      request.open = false;
      request.fd.reset();  // a new port for the next request, as a resolver does
    }
  }
  // What the forwarder holds once the load is over.
  const ProcessUsage after = measureUsage(pids);
  fmt::print(
      "mode=udp-newport rate={} size={} seconds={} sent={} requests={} rps={:.0f} p50_us={:.1f} "
      "p99_us={:.1f} lost={} fds={} rss_kb={} errors={}\n",
      rate, size, seconds, out.sent, out.answered,
      static_cast<double>(out.answered) / static_cast<double>(seconds),
      out.latencies.percentileUs(50), out.latencies.percentileUs(99), out.lost, after.fds,
      after.rssKb, faults.count());
  return faults.any() || out.answered == 0 ? 1 : 0;
}

}  // namespace bench
