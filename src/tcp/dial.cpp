#include "tcp/dial.h"

#include "net/port_slice.h"
#include "net/resolve.h"
#include "runtime/async_op.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "sys/unique_fd.h"
#include "tcp/socket_options.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include <algorithm>
#include <memory>
#include <optional>

namespace vantrel::tcp {

namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;

net::Failure dialFailure(const tcp::endpoint& remote, std::string_view syscall,
                         std::error_code ec) {
  return net::Failure::socket("dial", "tcp", std::nullopt,
                              net::SocketAddress{remote.address(), remote.port()}, syscall, ec);
}

// One attempt, to its end: connected, or the failure it met. It connects
// from the loop's port slice where there is one, and again from the whole
// range when the slice has no port left. The attempt's socket is in the
// loop's set from its first wait on, and stays there for the relay.
asio::awaitable<net::Result<TcpSocket>> connectOnce(runtime::EventLoop& loop,
                                                    const tcp::endpoint& remote,
                                                    TcpSocket& attempt) {
  loop.assertInLoop();
  const int family = remote.address().is_v6() ? AF_INET6 : AF_INET;
  std::optional<net::PortRange> slice = loop.ports().forConnect(net::LocalPorts::Clock::now());
  for (;;) {
    sys::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd.valid()) co_return dialFailure(remote, "socket", {errno, std::system_category()});
    const int raw = fd.get();
    attempt = TcpSocket(loop, std::move(fd));
    if (family == AF_INET6) {
      const int off = 0;
      ::setsockopt(raw, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    applyConnectionDefaults(raw);
    const bool narrowed = slice && net::narrowLocalPorts(raw, *slice);
    int error = 0;
    if (::connect(raw, remote.data(), static_cast<socklen_t>(remote.size())) != 0) error = errno;
    if (error == EINPROGRESS) {
      auto [waitError] = co_await runtime::asyncWait(
          attempt.registration(), runtime::Direction::write, as_tuple(asio::use_awaitable));
      if (waitError) co_return dialFailure(remote, "connect", waitError);
      socklen_t length = sizeof error;
      if (::getsockopt(raw, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    if (error == 0) co_return std::move(attempt);
    attempt.close();
    if (!narrowed || error != EADDRNOTAVAIL)
      co_return dialFailure(remote, "connect", {error, std::system_category()});
    // The loop's own ports object: the attempt resumed on the loop.
    loop.ports().ranOut(net::LocalPorts::Clock::now());
    slice.reset();
  }
}

// The state two series share while they race; it lives until both end.
struct Race {
  explicit Race(runtime::EventLoop& loop) : wake(loop) {}
  runtime::Timer wake;  // the dialer waits on it; series cancel it to wake it
  std::optional<TcpSocket> winner;
  std::optional<net::Failure> firstFailure;
  std::vector<TcpSocket*> inFlight;
  int running = 0;
  bool primaryEnded = false;  // every address of the first family was tried
  bool done = false;
};

// An attempt listed in its race while it runs, and unlisted on every way
// out of its frame, so the race never holds a socket whose frame is gone.
class InFlight {
 public:
  InFlight(Race& race, TcpSocket& attempt) : race_(race), attempt_(&attempt) {
    race_.inFlight.push_back(attempt_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { std::erase(race_.inFlight, attempt_); }

 private:
  Race& race_;
  TcpSocket* attempt_;
};

asio::awaitable<void> runSeries(std::shared_ptr<Race> race, std::vector<tcp::endpoint> endpoints,
                                runtime::EventLoop& loop, bool primary) {
  for (const auto& remote : endpoints) {
    if (race->done) break;
    TcpSocket attempt;
    std::optional<InFlight> listed(std::in_place, *race, attempt);
    auto result = co_await connectOnce(loop, remote, attempt);
    listed.reset();
    if (result) {
      if (!race->done) {
        race->done = true;
        race->winner.emplace(std::move(result.value()));
        for (auto* other : race->inFlight) {
          other->close();  // abandons the other series' attempt
        }
      }
      break;
    }
    if (primary && !race->firstFailure) race->firstFailure = result.failure();
  }
  --race->running;
  if (primary) race->primaryEnded = true;
  race->wake.cancel();
}

}  // namespace

asio::awaitable<net::Result<TcpSocket>> dialAddresses(
    runtime::EventLoop& loop, std::vector<tcp::endpoint> endpoints,
    std::chrono::steady_clock::duration fallbackDelay) {
  loop.assertInLoop();
  const auto started = std::chrono::steady_clock::now();
  // The common case, one family: no race to set up.
  const bool firstIsV6 = endpoints.front().address().is_v6();
  auto split = std::stable_partition(endpoints.begin(), endpoints.end(), [&](const auto& e) {
    return e.address().is_v6() == firstIsV6;
  });
  std::vector<tcp::endpoint> fallbacks(split, endpoints.end());
  endpoints.erase(split, endpoints.end());

  const auto executor = loop.executor();
  if (fallbacks.empty()) {
    std::optional<net::Failure> first;
    for (const auto& remote : endpoints) {
      TcpSocket attempt;
      auto result = co_await connectOnce(loop, remote, attempt);
      if (result) co_return std::move(result.value());
      if (!first) first = result.failure();
    }
    co_return std::move(*first);
  }

  auto race = std::make_shared<Race>(loop);
  race->running = 1;
  runtime::spawnTask(executor, runSeries(race, std::move(endpoints), loop, true));
  const auto fallbackAt = started + fallbackDelay;
  // Once the first family has failed throughout, only the fallback can
  // connect: waiting out the delay would help nobody.
  while (!race->done && !race->primaryEnded && std::chrono::steady_clock::now() < fallbackAt) {
    race->wake.expires_at(fallbackAt);
    co_await race->wake.async_wait(as_tuple(asio::use_awaitable));
  }
  if (!race->done) {
    ++race->running;
    runtime::spawnTask(executor, runSeries(race, std::move(fallbacks), loop, false));
  }
  while (!race->done && race->running > 0) {
    race->wake.expires_at(runtime::Clock::time_point::max());
    co_await race->wake.async_wait(as_tuple(asio::use_awaitable));
  }
  if (race->winner) co_return std::move(*race->winner);
  co_return std::move(*race->firstFailure);
}

asio::awaitable<net::Result<TcpSocket>> dialTcp(runtime::EventLoop& loop,
                                                const net::HostPort& targetAddr) {
  auto resolved = co_await net::resolveHost(loop.resolver(), targetAddr);
  if (!resolved) co_return resolved.failure();
  std::vector<tcp::endpoint> endpoints;
  endpoints.reserve(resolved->size());
  for (const auto& address : resolved.value()) endpoints.emplace_back(address, targetAddr.port);
  co_return co_await dialAddresses(loop, std::move(endpoints));
}

}  // namespace vantrel::tcp
