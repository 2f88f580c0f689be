// UDP request/response: C clients, each on a socket of its own, send one
// datagram and wait for its echo. A reply that has not come within the
// time-out counts as lost and the client goes on with the next request; a
// late reply of an earlier request is checked and set aside.

#include "latency.h"
#include "modes.h"
#include "net.h"
#include "payload.h"
#include "report.h"

#include <sys/epoll.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {

namespace {

// The state of one socket, which has at most one request awaiting a reply: seq names that request
// and sentAt the time it went out. Once done is set, the time-out scan and the wake-up calculation
// pass the client over.
struct Client {
  Fd fd;
  uint32_t id = 0;
  uint64_t seq = 0;
  uint64_t sentAt = 0;
  bool done = false;
  std::vector<uint8_t> request;
};

// The options are filled in before the threads start and only read from then on; faults is the one
// member the threads write to.
struct UdpShared {
  Endpoint target;
  size_t size = 64;
  uint64_t seconds = 5;
  uint64_t timeoutNs = 1'000'000'000u;
  Faults faults;
};

// Each thread fills its own, and runUdpRr adds them up after the joins. A late reply raises
// neither requests nor lost.
struct UdpResult {
  uint64_t requests = 0;
  uint64_t lost = 0;
  uint64_t late = 0;
  Latencies latencies;
};

// The payload is built before the clock is read, so a latency covers the send call but not the
// filling. On false the fault is already recorded, and each caller then marks the client done.
bool sendDatagram(Client& client, UdpShared& shared) {
  fillPayload(client.request, client.id, client.seq);
  client.sentAt = nowNs();
  if (::send(client.fd.get(), client.request.data(), client.request.size(), 0) >= 0) return true;
  shared.faults.add(fmt::format("client {}: send: {}", client.id, std::strerror(errno)));
  return false;
}

void udpThread(UdpShared& shared, std::vector<uint32_t> ids, std::barrier<>& ready,
               UdpResult& out) {
  // Sized once and never grown, because epoll keeps a raw pointer to each element.
  std::vector<Client> clients(ids.size());
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  for (size_t i = 0; i < ids.size(); ++i) {
    Client& client = clients[i];
    client.id = ids[i];
    client.request.resize(shared.size);
    client.fd = Fd(::socket(shared.target.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // A client that can't be set up is marked done instead of ending the thread, which must still
    // reach the barrier or all the others would wait there for ever.
    if (!client.fd.valid() ||
        ::connect(client.fd.get(), shared.target.sa(), shared.target.len) != 0) {
      shared.faults.add(fmt::format("client {}: {}", client.id, std::strerror(errno)));
      client.done = true;
      continue;
    }
    epoll_event event{EPOLLIN, {.ptr = &client}};
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, client.fd.get(), &event);
  }
  ready.arrive_and_wait();
  const uint64_t deadline = nowNs() + shared.seconds * 1'000'000'000u;
  out.latencies.reserve(1 << 20);
  for (auto& client : clients)
    if (!client.done && !sendDatagram(client, shared)) client.done = true;
  // Larger than any ordinary UDP payload, so recv cuts nothing off and got is the true length of
  // the reply.
  std::vector<uint8_t> reply(65536);
  epoll_event events[256];
  for (;;) {
    uint64_t now = nowNs();
    // One fault in any thread ends the loop in every thread. Requests still unanswered at the
    // deadline count neither as answered nor as lost.
    if (now >= deadline || shared.faults.any()) break;
    // Wake for the nearest time-out, the end of the run, or a reply.
    uint64_t wake = deadline;
    for (auto& client : clients)
      if (!client.done) wake = std::min(wake, client.sentAt + shared.timeoutNs);
    // Whole milliseconds round down, so one is added: with 2.5 ms left the wait is 3 ms. A wake
    // time already past gives 0 + 1 = 1 ms instead of wrapping around. The cap of 100 ms lets a
    // quiet thread notice a fault raised by another.
    const int waitMs =
        static_cast<int>(std::min<uint64_t>((wake - std::min(wake, now)) / 1'000'000u + 1, 100));
    const int n = ::epoll_wait(epoll.get(), events, 256, waitMs);
    for (int i = 0; i < n; ++i) {
      auto& client = *static_cast<Client*>(events[i].data.ptr);
      // Reads until the socket is empty, since a late reply may stand in the queue ahead of the
      // awaited one.
      for (;;) {
        const ssize_t got = ::recv(client.fd.get(), reply.data(), reply.size(), 0);
        if (got < 0) {
          // ECONNREFUSED reports that an earlier datagram found no listener. It is no fault here:
          // the request stays open until its time-out counts it as lost.
          if (errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED) {
            shared.faults.add(fmt::format("client {}: recv: {}", client.id, std::strerror(errno)));
            client.done = true;
          }
          break;
        }
        const std::span<const uint8_t> datagram(reply.data(), static_cast<size_t>(got));
        const uint64_t seq = payloadSeq(datagram);
        // A sequence number above client.seq was never sent, so it fails even when the bytes agree
        // with it.
        const bool intact = static_cast<size_t>(got) == shared.size &&
                            payloadMatches(datagram, client.id, seq) && seq <= client.seq;
        if (!intact) {
          uint32_t stream = 0;
          if (got >= static_cast<ssize_t>(kMinPayload)) std::memcpy(&stream, reply.data() + 8, 4);
          shared.faults.add(fmt::format(
              "client {} (at request {}): a reply of {} bytes that it never sent (stream {}, "
              "request {})",
              client.id, client.seq, got, stream, seq));
          client.done = true;
          break;
        }
        // If request 7 timed out and 8 is in flight, a reply to 7 lands here. The loop reads on
        // without touching sentAt, so request 8 keeps its own start time.
        if (seq < client.seq) {
          ++out.late;
          continue;
        }
        const uint64_t at = nowNs();
        ++out.requests;
        out.latencies.add(at - client.sentAt);
        ++client.seq;
        if (at >= deadline || !sendDatagram(client, shared)) {
          client.done = true;
          break;
        }
      }
    }
    // The wait may have taken up to 100 ms, so time-outs are judged by a fresh clock reading.
    now = nowNs();
    for (auto& client : clients) {
      if (client.done || now < client.sentAt + shared.timeoutNs) continue;
      ++out.lost;
      // Moving on to the next number is what makes a reply to the lost request recognisable as
      // late.
      ++client.seq;
      if (!sendDatagram(client, shared)) client.done = true;
    }
  }
}

}  // namespace

// Returns 2 for a missing or malformed target, 1 after any fault or when no reply was counted, and
// 0 otherwise.
int runUdpRr(const Options& options) {
  auto target = parseEndpoint(options.text("target"));
  if (!target) {
    fmt::print(stderr, "vantrel-bench: udp-rr wants --target host:port\n");
    return 2;
  }
  UdpShared shared;
  shared.target = *target;
  shared.size =
      std::clamp<size_t>(static_cast<size_t>(options.number("size", 64)), kMinPayload, 65000);
  shared.seconds = static_cast<uint64_t>(std::max(1L, options.number("seconds", 5)));
  shared.timeoutNs =
      static_cast<uint64_t>(std::max(1L, options.number("timeout-ms", 1000))) * 1'000'000u;
  const long clients = std::max(1L, options.number("clients", 1));
  // At most one thread per client, so no thread starts with an empty list.
  const long threads = std::clamp(options.number("threads", 4), 1L, clients);

  std::vector<UdpResult> results(static_cast<size_t>(threads));
  // One place more than there are workers, for this thread's own arrival below.
  std::barrier ready(threads + 1);
  std::vector<std::thread> workers;
  for (long t = 0; t < threads; ++t) {
    std::vector<uint32_t> ids;
    // Deals the ids out in turn: 5 clients on 2 threads give 0, 2, 4 and 1, 3.
    for (long c = t; c < clients; c += threads) ids.push_back(static_cast<uint32_t>(c));
    workers.emplace_back(udpThread, std::ref(shared), std::move(ids), std::ref(ready),
                         std::ref(results[static_cast<size_t>(t)]));
  }
  ready.arrive_and_wait();
  for (auto& worker : workers) worker.join();

  UdpResult total;
  for (auto& r : results) {
    total.requests += r.requests;
    total.lost += r.lost;
    total.late += r.late;
    total.latencies.merge(r.latencies);
  }
  fmt::print(
      "mode=udp-rr clients={} size={} seconds={} requests={} rps={:.0f} p50_us={:.1f} "
      "p99_us={:.1f} lost={} late={} errors={}\n",
      clients, shared.size, shared.seconds, total.requests,
      static_cast<double>(total.requests) / static_cast<double>(shared.seconds),
      total.latencies.percentileUs(50), total.latencies.percentileUs(99), total.lost, total.late,
      shared.faults.count());
  if (!shared.faults.any() && total.requests == 0)
    fmt::print(stderr, "vantrel-bench: no reply came back\n");
  return shared.faults.any() || total.requests == 0 ? 1 : 0;
}

}  // namespace bench
