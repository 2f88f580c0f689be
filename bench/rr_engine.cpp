/*
 * Drives request/response exchanges for one thread from a single epoll loop. rrThread connects its
 * share, meets the other threads at the start line and sends one request per connection; each
 * complete, matching echo then triggers the next. RrShared carries the target and the fault record
 * between threads, while each thread writes a result of its own. A fault in one thread keeps the
 * others from sending further requests, and the loop ends once no connection is open or the drain
 * time runs out.
 */
#include "rr_engine.h"

#include "payload.h"

#include <sys/epoll.h>

#include <cstring>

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

// The clock is read after the payload is filled, so the latency covers the send and the echo but
// not the filling.
bool sendRequest(RrConn& conn, RrShared& shared) {
  fillPayload(conn.request, conn.id, conn.seq);
  conn.got = 0;
  conn.sentAt = nowNs();
  if (sendAll(conn.fd.get(), conn.request.data(), conn.request.size())) return true;
  shared.faults.add(fmt::format("stream {}: send failed: {}", conn.id, std::strerror(errno)));
  return false;
}

}  // namespace

void rrThread(RrShared& shared, std::vector<uint32_t> ids, StartLine& start, RrResult& out) {
  // Sized once and never grown, because epoll holds raw pointers to the elements.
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
  out.latencies.reserve(1 << 20);
  const Window window = start.wait();
  sleepUntilNs(window.startNs);
  const uint64_t deadline = window.endNs;
  // Replies still in flight when the window ends get 3 s more; they are checked but not counted.
  const uint64_t drainDeadline = deadline + 3'000'000'000u;
  const uint64_t cpuAtStart = threadCpuNs();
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
    const int ready = ::epoll_wait(epoll.get(), events, 256, 100);
    for (int i = 0; i < ready; ++i) {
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
      // TCP may deliver the echo in pieces, so a 64-byte reply can take several turns before it is
      // checked.
      if (conn.got < conn.reply.size()) continue;
      // Taken before the payload check, so that checking does not add to the latency.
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
  out.cpuNs = threadCpuNs() - cpuAtStart;
  out.wallNs = nowNs() - window.startNs;
}

}  // namespace bench
