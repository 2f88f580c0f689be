// Idle relays: open N connections, one checked exchange on each, then read
// what the forwarder holds for them from /proc; a second exchange on every
// connection afterwards proves that none was dropped meanwhile.

#include "modes.h"
#include "net.h"
#include "payload.h"
#include "proc_stats.h"
#include "report.h"

#include <poll.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace bench {

namespace {

// One request and its echo on a connection, waiting at most 5 s per step.
bool exchange(int fd, uint32_t id, uint64_t seq, size_t size, std::string& why) {
  // The payload depends on id and seq, so an echo meant for another connection, or left from an
  // earlier exchange, does not pass as this one.
  std::vector<uint8_t> request(size), reply(size);
  fillPayload(request, id, seq);
  if (!sendAll(fd, request.data(), size)) {
    why = fmt::format("send: {}", std::strerror(errno));
    return false;
  }
  size_t got = 0;
  while (got < size) {
    // The 5 s limit applies to each wait, not to the whole echo, so a reply that trickles in may
    // take longer in total.
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) {
      why = "no echo within 5 s";
      return false;
    }
    const ssize_t n = ::recv(fd, reply.data() + got, size - got, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      why = n == 0 ? "closed by peer" : std::strerror(errno);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  if (!payloadMatches(reply, id, seq)) {
    why = "echo differs";
    return false;
  }
  return true;
}

// Opens connections first, first + step and so on below count. With 10000 connections and 4
// threads, thread 1 takes 1, 5, 9 up to 9997. Shares never overlap, so the threads fill `fds`
// without a lock.
void openShare(const Endpoint& target, long first, long count, long step, size_t size,
               std::vector<Fd>& fds, Faults& faults) {
  for (long c = first; c < count; c += step) {
    // One failure anywhere ends the opening in all threads, as the per-connection figures need the
    // full number.
    if (faults.any()) return;
    Fd fd = connectTcp(target);
    if (!fd.valid()) {
      faults.add(fmt::format("connection {}: connect: {}", c, std::strerror(errno)));
      return;
    }
    std::string why;
    if (!exchange(fd.get(), static_cast<uint32_t>(c), 0, size, why)) {
      faults.add(fmt::format("connection {}: {}", c, why));
      return;
    }
    // Kept only after its echo has matched; on the failure paths above the local Fd closes the
    // connection.
    fds[static_cast<size_t>(c)] = std::move(fd);
  }
}

// Walks the same strides as openShare, with sequence number 1 instead of 0. It runs only after an
// opening without faults, so every slot holds a connection.
void checkShare(long first, long count, long step, size_t size, std::vector<Fd>& fds,
                Faults& faults) {
  for (long c = first; c < count; c += step) {
    std::string why;
    if (!exchange(fds[static_cast<size_t>(c)].get(), static_cast<uint32_t>(c), 1, size, why)) {
      faults.add(fmt::format("connection {} after the hold: {}", c, why));
      return;
    }
  }
}

}  // namespace

int runTcpIdle(const Options& options) {
  auto target = parseEndpoint(options.text("target"));
  if (!target) {
    fmt::print(stderr, "vantrel-bench: tcp-idle wants --target host:port\n");
    return 2;
  }
  const long conns = std::max(1L, options.number("conns", 10000));
  const long threads = std::clamp(options.number("threads", 4), 1L, conns);
  const size_t size =
      std::max<size_t>(kMinPayload, static_cast<size_t>(options.number("size", 64)));
  const double hold = options.real("hold", 1.0);
  std::vector<pid_t> pids;
  for (const auto& p : options.all("pid")) pids.push_back(static_cast<pid_t>(std::stol(p)));

  // The baseline has to be read before the first connection is opened, as the per-connection
  // figures are differences from it.
  const ProcessUsage before = measureUsage(pids);
  std::vector<Fd> fds(static_cast<size_t>(conns));
  Faults faults;
  const uint64_t start = nowNs();
  {
    std::vector<std::thread> openers;
    for (long t = 0; t < threads; ++t)
      openers.emplace_back(openShare, std::cref(*target), t, conns, threads, size, std::ref(fds),
                           std::ref(faults));
    for (auto& opener : openers) opener.join();
  }
  // Covers connecting and the first exchange on every connection.
  const double openSeconds = static_cast<double>(nowNs() - start) / 1e9;
  if (faults.any()) {
    fmt::print("mode=tcp-idle conns={} errors={}\n", conns, faults.count());
    return 1;
  }
  // Read once the openers have been joined: all connections are open and no exchange is running.
  const ProcessUsage after = measureUsage(pids);
  std::this_thread::sleep_for(std::chrono::duration<double>(hold));
  {
    std::vector<std::thread> checkers;
    for (long t = 0; t < threads; ++t)
      checkers.emplace_back(checkShare, t, conns, threads, size, std::ref(fds), std::ref(faults));
    for (auto& checker : checkers) checker.join();
  }
  // Converts before subtracting, so a forwarder that shrank gives a negative figure instead of a
  // huge unsigned one.
  auto perConn = [conns](uint64_t a, uint64_t b) {
    return (static_cast<double>(b) - static_cast<double>(a)) / static_cast<double>(conns);
  };
  // Memory is measured in kB but shown per connection in bytes: growth of 40000 kB over 10000
  // connections is 4 kB each, printed as 4096.
  fmt::print(
      "mode=tcp-idle conns={} open_s={:.2f} rss_kb={} pss_kb={} fds={} processes={} "
      "rss_per_conn_b={:.0f} pss_per_conn_b={:.0f} fds_per_conn={:.2f} errors={}\n",
      conns, openSeconds, after.rssKb, after.pssKb, after.fds, after.processes,
      perConn(before.rssKb, after.rssKb) * 1024, perConn(before.pssKb, after.pssKb) * 1024,
      perConn(before.fds, after.fds), faults.count());
  return faults.any() ? 1 : 0;
}

}  // namespace bench
