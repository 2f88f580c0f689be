#include "tcp/tcp_proxy.h"

#include "console/console.h"
#include "net/failure.h"
#include "runtime/async_op.h"
#include "runtime/console_room.h"
#include "runtime/registration.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "supervision/process_state.h"
#include "supervision/service_status.h"
#include "tcp/listen.h"
#include "tcp/listener.h"
#include "tcp/placement.h"
#include "tcp/relay.h"
#include "tcp/relay_counts.h"

#include <sys/socket.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <memory>

namespace vantrel::tcp {

namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;

// Accepts one loop takes in one turn before it lets the rest of its work
// run: a burst of new connections then delays the relays of the loop by
// this many accepts, and what is left of the burst is taken next turn (by
// this loop, or by another that the backlog woke meanwhile).
constexpr int kAcceptBudget = 64;

// How long a loop's accepting waits, out of descriptors and without the
// listener's reserve, before it tries the pending connection again: at most
// ten failure lines a second from the loop until a descriptor is free for
// the reserve.
constexpr std::chrono::milliseconds kNoReserveWait{100};

// Interrupted, or the pending connection went away before it was taken.
// Any other failure, a protocol error on the pending connection included,
// has its line.
bool retryQuietly(int error) {
  return error == EINTR || error == ECONNABORTED;
}

void acceptFailed(const Listener& listener, int error) {
  const tcp::endpoint local = listener.localEndpoint();
  console::out(
      "接受连接失败: {}\n",
      net::Failure::socket("accept", "tcp", net::SocketAddress{local.address(), local.port()},
                           std::nullopt, "accept", std::error_code(error, std::system_category())));
}

// The loop that serves a new relay best, as the loads stand now
// (tcp/placement.h); often the accepting loop itself.
runtime::EventLoop& placeRelay(runtime::EventLoop& loop, runtime::EventLoops& loops,
                               const RelayCounts& relays) {
  const runtime::Clock::time_point now = runtime::Clock::now();
  const size_t chosen =
      Placement{runtime::EventLoop::kBusyScale}.choose(loop.index(), loops.size(), [&](size_t i) {
        return LoopLoad{loops.at(i).busyShare(now), relays.of(i)};
      });
  return loops.at(chosen);
}

// Starts the relay of an accepted connection on relayLoop, which owns its
// sockets from the first step on.
void startRelay(runtime::EventLoop& relayLoop, PlacedRelay placed, sys::UniqueFd conn,
                const tcp::endpoint& peer, const std::shared_ptr<const net::HostPort>& targetAddr) {
  runtime::spawnTask(
      relayLoop.executor(),
      HandleTcpConnection(relayLoop, std::move(placed),
                          Connection{TcpSocket(relayLoop, std::move(conn)), peer}, targetAddr));
}

enum class Burst { drained, budgetSpent, closed, noReserve };

// Accepts what is pending, up to the budget, and starts a relay on this loop
// for each connection. Failures count against the budget too.
//
// A connection wakes one loop, which takes the whole backlog: a burst of
// connections made at once would all be relayed by that loop, and a loop
// busy with a bulk relay may take a connection that a sleeping loop would
// serve at once. Each connection goes where placeRelay says, at the cost
// of a post when that is another loop.
Burst acceptBurst(runtime::EventLoop& loop, runtime::EventLoops& loops, RelayCounts& relays,
                  Listener& listener, const std::shared_ptr<const net::HostPort>& targetAddr) {
  for (int taken = 0; taken < kAcceptBudget; ++taken) {
    tcp::endpoint peer;
    sys::UniqueFd conn(listener.accept(peer));
    if (conn.valid()) {
      runtime::EventLoop& relayLoop = placeRelay(loop, loops, relays);
      // Counted at once, so that the next connections of the burst see it.
      PlacedRelay placed(relays, relayLoop.index());
      if (&relayLoop == &loop) {
        startRelay(loop, std::move(placed), std::move(conn), peer, targetAddr);
        continue;
      }
      relayLoop.post([&relayLoop, placed = std::move(placed), conn = std::move(conn), peer,
                      targetAddr]() mutable {
        startRelay(relayLoop, std::move(placed), std::move(conn), peer, targetAddr);
      });
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return Burst::drained;
    if (error == EBADF || error == EINVAL || error == ENOTSOCK) return Burst::closed;
    if (retryQuietly(error)) continue;
    // Out of descriptors, accept fails whether or not a connection waits:
    // a line stands for a connection refused, and with none waiting the
    // loop waits for the next one instead of failing again at once.
    const auto refusal = AcceptReserve::outOfDescriptors(error) ? listener.refusePending()
                                                                : AcceptReserve::Refusal::refused;
    if (refusal == AcceptReserve::Refusal::nonePending) return Burst::drained;
    acceptFailed(listener, error);
    // Another thread took the descriptor the reserve gave up, so the
    // pending connection can be neither served nor refused until some
    // descriptor is free again: accepting again at once would spin on it.
    if (refusal == AcceptReserve::Refusal::noReserve) return Burst::noReserve;
  }
  return Burst::budgetSpent;
}

// Gives the loop's entry back on every way out of the accepting, unless the
// shutdown took it first. The entry only borrows the descriptor.
class EntryRelease {
 public:
  EntryRelease(runtime::EventLoop& loop, Listener& listener, runtime::Registration& entry)
      : loop_(loop), listener_(listener), entry_(entry) {}
  EntryRelease(const EntryRelease&) = delete;
  EntryRelease& operator=(const EntryRelease&) = delete;
  // Out of the set first: once detached, the shutdown no longer waits for
  // this loop before it closes the descriptor.
  ~EntryRelease() {
    (void)entry_.release().release();
    listener_.detach(loop_);
  }

 private:
  runtime::EventLoop& loop_;
  Listener& listener_;
  runtime::Registration& entry_;
};

// Whether this loop would pass the next connection on: it then steps back
// in the listener's wait queue. A connection wakes the first loop in that
// queue that sleeps, so connections that come one at a time to an idle
// process would otherwise all go to one loop, however long they live, and
// each would cost a post.
bool servedBetterElsewhere(runtime::EventLoop& loop, runtime::EventLoops& loops,
                           const RelayCounts& relays) {
  return &placeRelay(loop, loops, relays) != &loop;
}

// One loop's share of a forwarder's accepting: the listener is in this
// loop's set, and the relays of what this loop accepts run here. Ends once
// the listener is closed, and lowers accepting.
asio::awaitable<void> acceptOn(runtime::EventLoop& loop, runtime::EventLoops& loops,
                               RelayCounts& relays, std::shared_ptr<Listener> listener,
                               std::shared_ptr<const net::HostPort> targetAddr,
                               std::shared_ptr<runtime::WaitGroup> accepting) {
  runtime::WaitGroupRelease release(*accepting);
  loop.assertInLoop();
  runtime::Registration entry(loop, sys::UniqueFd(listener->fd()),
                              runtime::Registration::Mode::exclusive);
  if (!listener->attach(loop, &entry)) {
    (void)entry.release().release();
    co_return;
  }
  EntryRelease giveBack(loop, *listener, entry);
  runtime::Timer noReserveWait(loop);
  for (;;) {
    if (!listener->isOpen()) break;
    // Every relay prints as it starts and as it ends: while the console
    // has no room, new connections wait in the backlog, not their lines in
    // memory. A relay already running goes on.
    if (!console::hasRoom()) {
      co_await runtime::asyncConsoleRoom(loop, as_tuple(asio::use_awaitable));
      continue;
    }
    const Burst burst = acceptBurst(loop, loops, relays, *listener, targetAddr);
    if (burst == Burst::closed) break;
    if (burst == Burst::budgetSpent) {
      co_await runtime::asyncNextTurn(loop, as_tuple(asio::use_awaitable));
      continue;
    }
    if (burst == Burst::noReserve) {
      noReserveWait.expires_at(runtime::Clock::now() + kNoReserveWait);
      co_await noReserveWait.async_wait(as_tuple(asio::use_awaitable));
      continue;
    }
    // The entry to the back of the queue: the next connection wakes a
    // loop less busy, if it sleeps. Failing that, this loop stays first.
    if (servedBetterElsewhere(loop, loops, relays)) (void)entry.requeue();
    // An exclusive edge comes once: the backlog was drained before this
    // wait, so the next connection makes a new one.
    auto [ec] =
        co_await runtime::asyncWait(entry, runtime::Direction::read, as_tuple(asio::use_awaitable));
    if (!ec) continue;
    if (ec == asio::error::operation_aborted || !listener->isOpen()) break;
    // The loop could not put the listener into its set: the other loops
    // accept without it.
    const tcp::endpoint local = listener->localEndpoint();
    console::out(
        "接受连接失败: {}\n",
        net::Failure::socket("accept", "tcp", net::SocketAddress{local.address(), local.port()},
                             std::nullopt, "epoll_ctl", ec));
    break;
  }
}

}  // namespace

asio::awaitable<void> StartTcpProxy(runtime::EventLoop& loop, runtime::EventLoops& loops,
                                    RelayCounts& relays, net::HostPort listenAddr,
                                    net::HostPort targetAddr) {
  // Declared first, so it is lowered last, after the forwarder's last line.
  runtime::WaitGroupRelease release(supervision::tcp_wg);
  loop.assertInLoop();

  auto listening = co_await listenTcp(loop, listenAddr);
  if (!listening) {
    console::out("监听 {} 失败: {}\n", listenAddr.text, listening.failure());
    supervision::forwarderFailed();
    co_return;
  }
  // Shared with the registry: the shutdown may still hold it after this
  // forwarder has ended.
  const auto listener = std::make_shared<Listener>(std::move(listening.value()), loops.size());
  bool registered;
  {
    std::lock_guard lock(supervision::tcp_listenMux);
    registered = supervision::tcp_listeners.add(listener);
  }
  console::out("代理服务启动: {} -> {}\n", listenAddr.text, targetAddr.text);
  supervision::forwarderStarted();
  if (!registered) {
    // The shutdown has already closed the listeners it knew of; this one
    // came too late for it and is closed here, so the forwarder still ends.
    listener->closeUnused();
  }

  // Shared with every relay, which may outlive this forwarder.
  const auto sharedTarget = std::make_shared<const net::HostPort>(std::move(targetAddr));
  const auto accepting = std::make_shared<runtime::WaitGroup>();
  if (registered) {
    for (size_t i = 0; i < loops.size(); ++i) {
      accepting->add(1);
      runtime::EventLoop& on = loops.at(i);
      runtime::spawnTask(on.executor(),
                         acceptOn(on, loops, relays, listener, sharedTarget, accepting));
    }
  }
  co_await accepting->wait();
  console::out("监听器 {} 已关闭\n", listenAddr.text);
}

}  // namespace vantrel::tcp
