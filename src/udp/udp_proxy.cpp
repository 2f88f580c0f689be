#include "udp/udp_proxy.h"

#include "console/console.h"
#include "runtime/heap_trim.h"
#include "runtime/process_state.h"
#include "runtime/readiness.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "runtime/wait_group.h"
#include "udp/client_admit.h"
#include "udp/client_table.h"
#include "udp/datagram_receiver.h"
#include "udp/deadline_socket.h"
#include "udp/reply_waits.h"
#include "udp/udp_exchange.h"
#include "udp/udp_open.h"

#include <pthread.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// g++ 12, depending on what it inlines into the coroutines of this file,
// takes the release of a coroutine frame through Asio's frame allocator
// for a mismatch with its allocation through the same allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantrel::udp {

namespace {

using asio::ip::udp;

// Threads per forwarder blocked in a receive on its bound socket. Each
// sends what it takes to the target itself, and on loopback a send runs
// the target's receive inline, so one thread caps a forwarder at about
// 170k datagrams a second; four spread that over four cores. They
// multiply with the UDP entries of the configuration: 4 threads (and 64
// KiB of buffers) for each.
constexpr int kReceiveWorkers = 4;
// How long a worker waits in one receive before it looks for the shutdown.
constexpr std::chrono::seconds kReceiveDeadline{1};
// The longest pause between the shutdown's wakes of workers that have not
// ended yet.
constexpr std::chrono::milliseconds kWakeAgain{10};
// Exchanges enough to leave a heap worth trimming once they have ended, and
// how long after the last one began they have all ended: each step of an
// exchange waits at most its deadline.
constexpr size_t kTrimBurst = 1024;
constexpr std::chrono::seconds kTrimQuiet = 3 * kExchangeDeadline / 2;

// What one forwarder owns. Set before the workers start and only read
// afterwards, except the table, which is thread-safe.
struct Forwarder {
  // The socket as bound, on the forwarder's own loop; the workers receive
  // on its descriptor and every loop sends replies from it.
  std::shared_ptr<DeadlineSocket> listener;
  runtime::EventLoop* own = nullptr;  // the forwarder's own loop
  // The loops its clients' sockets live on, the forwarder's own first.
  ClientTable::Loops homes;
  udp::endpoint targetUDPAddr;
  std::string targetAddr;
  // This forwarder's clients only: each is connected to this forwarder's
  // target.
  std::shared_ptr<ClientTable> clientMap;
  runtime::WaitGroup workers;
  std::vector<std::thread> threads;
};

// Closes the listener on every way out of the forwarder once it is bound.
class ListenerClose {
 public:
  explicit ListenerClose(std::shared_ptr<DeadlineSocket> listener)
      : listener_(std::move(listener)) {}
  ListenerClose(const ListenerClose&) = delete;
  ListenerClose& operator=(const ListenerClose&) = delete;
  ~ListenerClose() { listener_->close(); }

 private:
  std::shared_ptr<DeadlineSocket> listener_;
};

bool isTimeout(const net::Failure& failure) {
  return failure.cause == net::NetErrc::timeout;
}

// Closes sockets of one loop, on that loop, then lowers closing.
asio::awaitable<void> closeSockets(std::vector<std::shared_ptr<DeadlineSocket>> sockets,
                                   std::shared_ptr<runtime::WaitGroup> closing) {
  runtime::WaitGroupRelease release(*closing);
  for (auto& socket : sockets) socket->close();
  co_return;
}

// Closes each loop's sockets on that loop, all loops at once, and waits
// until every one of them is closed.
asio::awaitable<void> closeOnTheirLoops(
    const ClientTable::Loops& homes,
    std::vector<std::vector<std::shared_ptr<DeadlineSocket>>> byLoop) {
  auto closing = std::make_shared<runtime::WaitGroup>();
  for (size_t i = 0; i < byLoop.size(); ++i) {
    if (byLoop[i].empty()) continue;
    closing->add(1);
    runtime::spawnTask(homes[i]->executor(), closeSockets(std::move(byLoop[i]), closing));
  }
  co_await closing->wait();
}

asio::awaitable<void> admitInto(std::shared_ptr<ClientTable> table, udp::endpoint clientAddr,
                                ClientTable::Clock::time_point now,
                                std::promise<net::Result<ClientUse>>* result) {
  result->set_value(co_await admitClient(std::move(table), clientAddr, now));
}

// The client's entry. At the bound, or out of descriptors, the reclaim of
// a socket runs on the forwarder's loop, since the reclaimed socket is
// closed on its own loop before the open is tried again; the worker waits
// for it. The loops never wait for a worker, so that wait always ends.
//
// New clients are admitted one at a time in the process: a descriptor that
// a reclaim frees for one worker's client is then not taken by another
// worker's new client meanwhile, which would leave the first to fail.
net::Result<ClientUse> admit(Forwarder& forwarder, const udp::endpoint& clientAddr,
                             ClientTable::Clock::time_point now) {
  if (auto known = forwarder.clientMap->find(clientAddr, now)) return std::move(*known);
  static std::mutex admitting;
  std::lock_guard lock(admitting);
  auto client = forwarder.clientMap->use(clientAddr, now);
  if (client || !ClientTable::outOfDescriptors(client.failure())) return client;
  std::promise<net::Result<ClientUse>> result;
  auto admitted = result.get_future();
  runtime::spawnTask(forwarder.own->executor(),
                     admitInto(forwarder.clientMap, clientAddr, now, &result));
  return admitted.get();
}

// A new client's reader, made while the client is in use (an idle entry
// may lose its socket to a reclaim), and started on the home loop once the
// first datagram is out: the target is at work while the home loop wakes.
std::optional<asio::awaitable<void>> readerFor(Forwarder& forwarder, const ClientUse& client,
                                               const udp::endpoint& clientAddr) {
  const std::shared_ptr<ClientEntry>& entry = client.shared();
  if (entry->readerStarted.load(std::memory_order_relaxed) ||
      entry->readerStarted.exchange(true, std::memory_order_acq_rel))
    return std::nullopt;
  return relayReplies(entry, entry->targetConn, forwarder.listener, clientAddr);
}

// One receive worker, on a thread of its own: it blocks in the receive on
// the bound socket and nowhere else, and sends each datagram it takes to
// the target itself, so a request is relayed by the thread that the kernel
// woke for it.
void receiveUdpTraffic(runtime::ShutdownToken ctx, std::shared_ptr<Forwarder> forwarder) {
  // Declared first, so that they are lowered last.
  runtime::WaitGroupRelease release(runtime::udp_wg);
  runtime::WaitGroupRelease worker(forwarder->workers);
  // Named, so that an operator (and a test) can tell the workers apart
  // from the loops in the process's threads.
  ::pthread_setname_np(::pthread_self(), "udp-receive");
  DatagramReceiver receiver(forwarder->listener->nativeHandle(),
                            forwarder->listener->localAddress());
  // A burst of new clients is given back to the system once it is over.
  runtime::HeapTrimAfterBurst heapTrim{kTrimBurst, kTrimQuiet};
  ReplyWaits& replyWaits = ReplyWaits::process();
  for (;;) {
    if (ctx.cancelled()) return;
    auto received = receiver.receive();
    if (!received) {
      if (isTimeout(received.failure())) {
        heapTrim.onIdle(Clock::now());
        continue;
      }
      if (ctx.cancelled()) return;
      console::out("UDP 读取数据失败: {}\n", received.failure());
      continue;
    }
    if (received.value() == 0) continue;  // woken: perhaps for the shutdown
    const auto now = Clock::now();
    for (size_t i = 0; i < received.value(); ++i) {
      const udp::endpoint& clientAddr = receiver.sender(i);
      auto client = admit(*forwarder, clientAddr, now);
      if (!client) {
        // The shutdown closed the table meanwhile: the datagram goes with
        // the forwarder.
        if (ctx.cancelled()) return;
        console::out("连接 UDP 目标 {} 失败: {}\n", forwarder->targetAddr, client.failure());
        continue;
      }
      heapTrim.noteWork(now);
      auto reader = readerFor(*forwarder, client.value(), clientAddr);
      runtime::EventLoop& home = *client.value().entry().home;
      auto wait = replyWaits.take(client.value().entry().waiting);
      handleUdpTraffic(std::move(client.value()), std::move(wait), receiver.data(i), clientAddr);
      if (reader) runtime::spawnTask(home.executor(), std::move(*reader));
    }
  }
}

// The forwarder's own loop and every other one after it.
ClientTable::Loops homesOf(runtime::EventLoop& own, runtime::EventLoops& loops) {
  ClientTable::Loops homes;
  for (size_t step = 0; step < loops.size(); ++step)
    homes.push_back(&loops.at((own.index() + step) % loops.size()));
  return homes;
}

// The forwarder's clients, each with a socket on one of the forwarder's
// loops in turn: not on the loop whose worker saw it first, which would
// pile the clients of a burst onto whichever threads were awake.
std::shared_ptr<ClientTable> makeClientTable(ClientTable::Loops homes,
                                             const udp::endpoint& targetUDPAddr) {
  const size_t count = homes.size();
  return ClientTable::make(
      ClientBudget::process(), std::move(homes), [count](size_t nth) { return nth % count; },
      [targetUDPAddr](runtime::EventLoop& there) { return dialTarget(there, targetUDPAddr); },
      net::SocketAddress{targetUDPAddr.address(), targetUDPAddr.port()});
}

// Starts the workers; a thread that cannot be made leaves the forwarder
// with fewer.
void startWorkers(runtime::ShutdownToken ctx, const std::shared_ptr<Forwarder>& forwarder) {
  for (int i = 0; i < kReceiveWorkers; ++i) {
    runtime::udp_wg.add(1);
    forwarder->workers.add(1);
    try {
      forwarder->threads.emplace_back(receiveUdpTraffic, ctx, forwarder);
    } catch (const std::system_error&) {
      forwarder->workers.done();
      runtime::udp_wg.done();
    }
  }
}

// Wakes every worker again until all have ended: a wake that reaches one
// just before it blocks is lost, and a later one finds it blocked. The
// first look comes soon, since a woken worker ends at once; the pause then
// grows to kWakeAgain. The socket itself is not touched: shutdown() on it
// would shut it for the next instance too when it was handed in.
asio::awaitable<void> wakeUntilEnded(runtime::EventLoop& loop, Forwarder& forwarder) {
  runtime::Timer again(loop);
  std::chrono::milliseconds pause{1};
  while (forwarder.workers.count() > 0) {
    for (auto& thread : forwarder.threads) wakeReceiver(thread.native_handle());
    again.expires_at(Clock::now() + pause);
    co_await again.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    pause = std::min(2 * pause, kWakeAgain);
  }
}

}  // namespace

asio::awaitable<void> StartUdpProxy(runtime::EventLoop& loop, runtime::EventLoops& loops,
                                    runtime::ShutdownToken ctx, net::HostPort listenAddr,
                                    net::HostPort targetAddr) {
  // Declared first, so it is lowered last, after the forwarder's last line.
  runtime::WaitGroupRelease release(runtime::udp_wg);
  loop.assertInLoop();

  auto localAddr = co_await resolveUdp(loop.resolver(), listenAddr);
  if (!localAddr) {
    console::out("解析本地 UDP 地址 {} 失败: {}\n", listenAddr.text, localAddr.failure());
    runtime::forwarderFailed();
    co_return;
  }
  auto bound = bindListener(loop, localAddr.value());
  if (!bound) {
    console::out("监听 UDP {} 失败: {}\n", listenAddr.text, bound.failure());
    runtime::forwarderFailed();
    co_return;
  }
  auto forwarder = std::make_shared<Forwarder>();
  forwarder->listener = std::move(bound.value());
  forwarder->own = &loop;
  ListenerClose closeOnExit(forwarder->listener);

  auto targetUDPAddr = co_await resolveUdp(loop.resolver(), targetAddr);
  if (!targetUDPAddr) {
    console::out("解析目标 UDP 地址 {} 失败: {}\n", targetAddr.text, targetUDPAddr.failure());
    runtime::forwarderFailed();
    co_return;
  }
  if (const auto ec = prepareForWorkers(forwarder->listener->nativeHandle(),
                                        std::chrono::milliseconds(kReceiveDeadline))) {
    console::out("监听 UDP {} 失败: {}\n", listenAddr.text,
                 net::Failure::socket(
                     "listen", "udp",
                     net::SocketAddress{localAddr.value().address(), localAddr.value().port()},
                     std::nullopt, "setsockopt", ec));
    runtime::forwarderFailed();
    co_return;
  }
  forwarder->targetUDPAddr = targetUDPAddr.value();
  forwarder->targetAddr = targetAddr.text;
  forwarder->homes = homesOf(loop, loops);
  forwarder->clientMap = makeClientTable(forwarder->homes, forwarder->targetUDPAddr);

  console::out("UDP 代理启动: {} -> {}\n", listenAddr.text, targetAddr.text);
  runtime::forwarderStarted();
  startWorkers(ctx, forwarder);

  co_await ctx.done();
  console::out("\n收到退出信号，正在关闭 UDP 代理...\n");
  // The workers, woken from their receives and finding the shutdown, end
  // without a line, and only then is nothing sent on a client socket from
  // another thread any more.
  co_await wakeUntilEnded(loop, *forwarder);
  for (auto& thread : forwarder->threads) thread.join();
  // Exchanges still waiting on the client sockets fail at once. Their
  // readers send replies from the bound socket's descriptor, so it closes
  // only once they can send no more; then the port is free.
  co_await closeOnTheirLoops(forwarder->homes, forwarder->clientMap->closeAll());
  forwarder->listener->close();
  console::out("UDP 代理已关闭\n");
}

}  // namespace vantrel::udp
