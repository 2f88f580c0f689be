#include "tcp/tcp_proxy.h"

#include "console/console.h"
#include "net/failure.h"
#include "runtime/process_state.h"
#include "runtime/readiness.h"
#include "runtime/spawn.h"
#include "tcp/accept_pace.h"
#include "tcp/accept_reserve.h"
#include "tcp/listen.h"
#include "tcp/relay.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace vantrel::tcp {

namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;

// How long the accept loop waits, out of descriptors and without its reserve,
// before it tries the pending connection again: at most ten failure lines a
// second until a descriptor is free for the reserve.
constexpr std::chrono::milliseconds kNoReserveWait{100};

bool listenerClosed(const tcp::acceptor& listener, std::error_code ec) {
  return !listener.is_open() || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor;
}

// Interrupted, or the pending connection went away before it was taken.
// Any other failure, a protocol error on the pending connection included,
// has its line.
bool retryQuietly(std::error_code ec) {
  return ec == asio::error::interrupted || ec == asio::error::connection_aborted;
}

// Accept's errors are in Asio's own system category.
bool outOfDescriptors(std::error_code ec) {
  return ec.category() == asio::error::get_system_category() &&
         AcceptReserve::outOfDescriptors(ec.value());
}

}  // namespace

asio::awaitable<void> StartTcpProxy(runtime::EventLoop& loop, runtime::EventLoops& loops,
                                    net::HostPort listenAddr, net::HostPort targetAddr) {
  // Declared first, so it is lowered last, after the forwarder's last line.
  runtime::WaitGroupRelease release(runtime::tcp_wg);
  loop.assertInLoop();

  auto listening = co_await listenTcp(loop, listenAddr);
  if (!listening) {
    console::out("监听 {} 失败: {}\n", listenAddr.text, listening.failure());
    runtime::forwarderFailed();
    co_return;
  }
  // Shared with the registry: the shutdown may still hold it after this
  // forwarder has ended.
  const auto shared = std::make_shared<tcp::acceptor>(std::move(listening.value()));
  tcp::acceptor& listener = *shared;
  bool registered;
  {
    std::lock_guard lock(runtime::tcp_listenMux);
    registered = runtime::tcp_listeners.add(shared);
  }
  console::out("代理服务启动: {} -> {}\n", listenAddr.text, targetAddr.text);
  runtime::forwarderStarted();
  if (!registered) {
    // The shutdown has already closed the listeners it knew of; this one
    // came too late for it and is closed here, so the forwarder still ends.
    std::error_code ignored;
    listener.close(ignored);
  }

  std::error_code ignored;
  const tcp::endpoint local = listener.local_endpoint(ignored);
  // Asio would otherwise retry an aborted connection and a protocol error
  // itself, without a word.
  listener.set_option(tcp::acceptor::enable_connection_aborted(true), ignored);
  AcceptReserve reserve;
  asio::steady_timer noReserveWait(loop.executor());
  // Shared with every relay, which may outlive this forwarder.
  const auto sharedTarget = std::make_shared<const net::HostPort>(std::move(targetAddr));
  AcceptPace pace;
  bool busy = false;
  for (;;) {
    // Accepted straight onto the loop that will run the relay; while the
    // accepts keep this loop busy, onto one of the others.
    tcp::endpoint peer;
    runtime::EventLoop& relayLoop = busy ? loops.nextBesides(loop) : loops.next();
    auto [ec, conn] =
        co_await listener.async_accept(relayLoop.context(), peer, as_tuple(asio::use_awaitable));
    if (!ec) {
      busy = pace.busyAfterAccept(AcceptPace::Clock::now());
      runtime::spawnTask(
          relayLoop.executor(),
          HandleTcpConnection(relayLoop, Connection{std::move(conn), peer}, sharedTarget));
      continue;
    }
    if (listenerClosed(listener, ec)) break;
    if (retryQuietly(ec)) continue;
    // Out of descriptors, accept fails whether or not a connection waits:
    // a line stands for a connection refused, and with none waiting the
    // loop waits for the next one instead of failing again at once.
    const auto refusal = outOfDescriptors(ec) ? reserve.refusePending(listener.native_handle())
                                              : AcceptReserve::Refusal::refused;
    if (refusal == AcceptReserve::Refusal::nonePending) {
      co_await listener.async_wait(tcp::acceptor::wait_read, as_tuple(asio::use_awaitable));
      continue;
    }
    console::out(
        "接受连接失败: {}\n",
        net::Failure::socket("accept", "tcp", net::SocketAddress{local.address(), local.port()},
                             std::nullopt, "accept", ec));
    if (refusal == AcceptReserve::Refusal::noReserve) {
      // Another thread took the descriptor the reserve gave up, so the
      // pending connection can be neither served nor refused until some
      // descriptor is free again: accepting again at once would spin on it.
      noReserveWait.expires_after(kNoReserveWait);
      co_await noReserveWait.async_wait(as_tuple(asio::use_awaitable));
    }
  }
  console::out("监听器 {} 已关闭\n", listenAddr.text);
}

}  // namespace vantrel::tcp
