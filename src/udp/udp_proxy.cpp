#include "udp/udp_proxy.h"

#include "console/console.h"
#include "runtime/heap_trim.h"
#include "runtime/process_state.h"
#include "runtime/readiness.h"
#include "runtime/spawn.h"
#include "runtime/wait_group.h"
#include "udp/buffer_pool.h"
#include "udp/client_admit.h"
#include "udp/client_table.h"
#include "udp/deadline_socket.h"
#include "udp/reply_waits.h"
#include "udp/udp_exchange.h"
#include "udp/udp_open.h"

#include <array>
#include <cassert>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// g++ 12, depending on what it inlines into the coroutines of this file,
// takes the release of a coroutine frame through Asio's frame allocator
// for a mismatch with its allocation through the same allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantrel::udp {

namespace {

using asio::ip::udp;

constexpr int kReceiveWorkers = 4;
// The most datagrams a worker takes in one turn: the one it waited for and
// those queued behind it. Under load a batch costs one receive call and one
// wake of each loop it feeds instead of one each per datagram; 16 fill
// well under 32 busy clients and keep a worker's buffers at 64 KiB.
constexpr size_t kReceiveBatch = 16;
// How long a worker waits in one receive before it looks for the shutdown.
constexpr std::chrono::seconds kReceiveDeadline{1};
// Idle datagram buffers a forwarder keeps for its next exchanges.
constexpr size_t kIdleBuffers = 64;
// Exchanges enough to leave a heap worth trimming once they have ended, and
// how long after the last one began they have all ended: each step of an
// exchange waits at most its deadline.
constexpr size_t kTrimBurst = 1024;
constexpr std::chrono::seconds kTrimQuiet = 3 * kExchangeDeadline / 2;

// One event loop that serves a forwarder: its own object over the bound
// socket, which the exchanges of this loop send their replies on (on the
// forwarder's own loop the workers receive on it too), and the pool of the
// exchanges' buffers.
struct LoopShare {
  runtime::EventLoop* loop;
  asio::any_io_executor executor;
  std::shared_ptr<DeadlineSocket> listener;
  std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(kIdleBuffers);
};

// The loop of the n-th client's socket (n from 0). The first client's is
// the forwarder's own loop, so that a lone client's exchanges need no
// hand-over. The rest go to the other loops in turn: the own loop receives
// every client's datagrams, and under many clients that alone keeps it
// busy; with a share of the exchanges as well it was the one loop always
// at full load while the others waited for it.
size_t loopOfClient(size_t n, size_t loops) {
  if (n == 0 || loops == 1) return 0;
  return 1 + (n - 1) % (loops - 1);
}

// What one forwarder owns. loops, the target and clients are set before
// the workers start and only read afterwards. Each socket object is touched
// only on its own loop, except while it is made.
struct Forwarder {
  // The socket as bound, on the forwarder's own loop.
  std::shared_ptr<DeadlineSocket> listener;
  // loops[0] is the forwarder's own loop, with listener itself.
  std::vector<LoopShare> loops;
  udp::endpoint targetUDPAddr;
  std::string targetAddr;
  // This forwarder's clients only: each is connected to this forwarder's
  // target.
  std::shared_ptr<ClientTable> clientMap;
  // On the workers' loop: a burst of exchanges is given back to the system
  // when the workers find the socket quiet.
  runtime::HeapTrimAfterBurst heapTrim{kTrimBurst, kTrimQuiet};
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

// Loop-bound code asserts that it runs on the loop it belongs to.
[[maybe_unused]] bool onOwnLoop(const asio::any_io_executor& executor) {
  return runtime::loopOf(executor).inLoop();
}

bool isTimeout(const net::Failure& failure) {
  const std::error_code cause = failure.cause;
  return cause == net::NetErrc::timeout || cause == std::errc::timed_out ||
         cause == std::errc::resource_unavailable_try_again ||
         cause == std::errc::operation_would_block;
}

// A datagram on its way to its exchange, on its client socket's loop. The
// wait goes before the client's entry, whose counter it gives back to.
struct Handover {
  ClientUse client;
  std::optional<ReplyWait> wait;
  udp::endpoint clientAddr;
  PooledBuffer data;
};

// An exchange that holds its client's entry, so that the entry is not
// reclaimed while the exchange runs, and its place among the waiting
// exchanges if it has one.
asio::awaitable<void> exchangeOf(Handover item, std::shared_ptr<DeadlineSocket> listener) {
  const ReplyTurn turn = item.wait ? ReplyTurn::awaited : ReplyTurn::notAwaited;
  co_await handleUdpTraffic(std::move(listener), item.client.entry().targetConn, item.clientAddr,
                            std::move(item.data), turn);
}

// Closes sockets of one loop, on that loop, then lowers closing.
asio::awaitable<void> closeSockets(std::vector<std::shared_ptr<DeadlineSocket>> sockets,
                                   std::shared_ptr<runtime::WaitGroup> closing) {
  runtime::WaitGroupRelease release(*closing);
  for (auto& socket : sockets) socket->close();
  co_return;
}

void spawnExchanges(const asio::any_io_executor& executor,
                    const std::shared_ptr<DeadlineSocket>& listener, std::vector<Handover>& batch) {
  for (auto& item : batch) runtime::spawnTask(executor, exchangeOf(std::move(item), listener));
}

// Starts the exchanges of one batch on their loop, all in one step: a loop
// that sleeps is woken once for them all. On the receiving loop itself they
// start without a post to itself first (a lone client's round trip is
// about 4 % shorter).
void startExchanges(const LoopShare& there, std::vector<Handover> batch) {
  if (there.loop->inLoop()) {
    spawnExchanges(there.executor, there.listener, batch);
    return;
  }
  there.loop->post(
      [executor = there.executor, listener = there.listener, batch = std::move(batch)]() mutable {
        spawnExchanges(executor, listener, batch);
      });
}

// The buffers of one receive worker: the datagram it waited for and those
// it found queued behind it. Pages of buffers that no datagram reached are
// never touched, so a quiet worker holds little.
struct ReceiveBatch {
  ReceiveBatch() : buffers(std::make_unique_for_overwrite<DatagramBuffer[]>(kReceiveBatch)) {
    for (size_t i = 1; i < kReceiveBatch; ++i) queued[i - 1].area = buffers[i];
  }
  std::unique_ptr<DatagramBuffer[]> buffers;
  std::array<DeadlineSocket::QueuedSlot, kReceiveBatch - 1> queued;
};

// One receive worker, on the forwarder's own loop. The four of them wait on
// the bound socket together and the loop hands each datagram to one of
// them, so a datagram wakes one thread only. The worker then takes the
// datagrams already queued behind it in one more system call. Each
// datagram's exchange runs on its client socket's loop, with its own copy
// of the bytes from that loop's pool; the datagrams of a batch for another
// loop go there together.
asio::awaitable<void> receiveUdpTraffic(runtime::ShutdownToken ctx,
                                        std::shared_ptr<Forwarder> forwarder) {
  runtime::WaitGroupRelease release(runtime::udp_wg);
  assert(onOwnLoop(forwarder->loops[0].executor));
  auto batch = std::make_unique<ReceiveBatch>();
  DeadlineSocket& listener = *forwarder->listener;
  std::vector<std::vector<Handover>> byLoop(forwarder->loops.size());
  udp::endpoint firstAddr;
  for (;;) {
    if (ctx.cancelled()) co_return;
    listener.setReadDeadline(Clock::now() + kReceiveDeadline);
    auto received = co_await listener.receiveFrom(batch->buffers[0], firstAddr);
    if (!received) {
      if (isTimeout(received.failure())) {
        forwarder->heapTrim.onIdle(Clock::now());
        continue;
      }
      if (ctx.cancelled()) co_return;
      console::out("UDP 读取数据失败: {}\n", received.failure());
      continue;
    }
    // What is queued is there now; a deadline that passes meanwhile, or a
    // close, leaves it for the next receive.
    auto queued = listener.receiveQueued(batch->queued);
    const size_t more = queued ? queued.value() : 0;

    const auto now = Clock::now();
    for (size_t i = 0; i <= more; ++i) {
      const udp::endpoint& clientAddr = i == 0 ? firstAddr : batch->queued[i - 1].sender;
      const size_t size = i == 0 ? received.value() : batch->queued[i - 1].size;
      auto client = co_await admitClient(forwarder->clientMap, clientAddr, now);
      if (!client) {
        // The shutdown closed the table while this worker waited for a
        // reclaimed socket to close: the datagram goes with the forwarder.
        if (ctx.cancelled()) co_return;
        console::out("连接 UDP 目标 {} 失败: {}\n", forwarder->targetAddr, client.failure());
        continue;
      }
      forwarder->heapTrim.noteWork(now);
      const size_t loop = client.value().entry().loop;
      const std::span<const std::byte> datagram(batch->buffers[i].data(), size);
      // One allocation for the loop's share of the batch, whatever its size.
      if (byLoop[loop].empty()) byLoop[loop].reserve(more + 1);
      auto wait = ReplyWaits::process().take(client.value().entry().waiting);
      byLoop[loop].push_back({std::move(client.value()), std::move(wait), clientAddr,
                              forwarder->loops[loop].buffers->copyOf(datagram)});
    }
    for (size_t loop = 0; loop < byLoop.size(); ++loop) {
      // Moved out whole; the next batch starts from an empty vector.
      if (!byLoop[loop].empty())
        startExchanges(forwarder->loops[loop], std::exchange(byLoop[loop], {}));
    }
  }
}

// Closes each loop's sockets on that loop, all loops at once, and waits
// until every one of them is closed.
asio::awaitable<void> closeOnTheirLoops(
    const std::vector<LoopShare>& loops,
    std::vector<std::vector<std::shared_ptr<DeadlineSocket>>> byLoop) {
  auto closing = std::make_shared<runtime::WaitGroup>();
  for (size_t i = 0; i < byLoop.size(); ++i) {
    if (byLoop[i].empty()) continue;
    closing->add(1);
    runtime::spawnTask(loops[i].executor, closeSockets(std::move(byLoop[i]), closing));
  }
  co_await closing->wait();
}

// The forwarder's own loop, with the bound socket itself, and every other
// loop, each with an object of its own over the bound socket that only
// sends replies. Every datagram is received on the forwarder's own loop;
// the exchanges, which cost more than the receive, run on all the cores.
// A batch wakes each loop it feeds once, so that spreading the clients
// over every loop costs no wake per datagram (on 7 cores, 32 clients: 4
// loops relayed 123k requests a second, 7 loops 196k). A loop whose copy of the descriptor
// cannot be made (out of descriptors) is left out, so that the forwarder
// then runs on fewer loops.
std::vector<LoopShare> shareLoops(runtime::EventLoop& own, runtime::EventLoops& loops,
                                  const std::shared_ptr<DeadlineSocket>& bound) {
  std::vector<LoopShare> shares;
  shares.push_back(LoopShare{&own, own.executor(), bound});
  for (size_t step = 1; step < loops.size(); ++step) {
    runtime::EventLoop& other = loops.at((own.index() + step) % loops.size());
    auto shared = shareListener(other.executor(), *bound, ShareUse::sendOnly);
    if (shared) shares.push_back(LoopShare{&other, other.executor(), std::move(shared.value())});
  }
  return shares;
}

// The forwarder's clients, each with a socket on one of the forwarder's
// loops in turn.
std::shared_ptr<ClientTable> makeClientTable(const std::vector<LoopShare>& loops,
                                             const udp::endpoint& targetUDPAddr) {
  std::vector<asio::any_io_executor> executors;
  for (const auto& share : loops) executors.push_back(share.executor);
  const size_t loopCount = executors.size();
  return ClientTable::make(
      ClientBudget::process(), std::move(executors),
      [loopCount](size_t nth) { return loopOfClient(nth, loopCount); },
      [targetUDPAddr](size_t, const asio::any_io_executor& there) {
        return dialTarget(there, targetUDPAddr);
      },
      net::SocketAddress{targetUDPAddr.address(), targetUDPAddr.port()});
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
  const asio::any_io_executor executor = loop.executor();
  auto bound = bindListener(executor, localAddr.value());
  if (!bound) {
    console::out("监听 UDP {} 失败: {}\n", listenAddr.text, bound.failure());
    runtime::forwarderFailed();
    co_return;
  }
  auto forwarder = std::make_shared<Forwarder>();
  forwarder->listener = std::move(bound.value());
  // The bound socket itself; the other loops' copies exist only once the
  // forwarder runs, and its shutdown closes them.
  ListenerClose closeOnExit(forwarder->listener);

  auto targetUDPAddr = co_await resolveUdp(loop.resolver(), targetAddr);
  if (!targetUDPAddr) {
    console::out("解析目标 UDP 地址 {} 失败: {}\n", targetAddr.text, targetUDPAddr.failure());
    runtime::forwarderFailed();
    co_return;
  }
  forwarder->targetUDPAddr = targetUDPAddr.value();
  forwarder->targetAddr = targetAddr.text;
  forwarder->loops = shareLoops(loop, loops, forwarder->listener);
  forwarder->clientMap = makeClientTable(forwarder->loops, forwarder->targetUDPAddr);

  console::out("UDP 代理启动: {} -> {}\n", listenAddr.text, targetAddr.text);
  runtime::forwarderStarted();
  for (int i = 0; i < kReceiveWorkers; ++i) {
    runtime::udp_wg.add(1);
    runtime::spawnTask(executor, receiveUdpTraffic(ctx, forwarder));
  }

  co_await ctx.done();
  console::out("\n收到退出信号，正在关闭 UDP 代理...\n");
  // Every object over the bound socket is closed, each on its loop: only
  // then is the port free, and every pending receive ends at once. The
  // workers, finding the shutdown, end without a line; once a loop's
  // object is closed no worker of that loop opens another client socket.
  std::vector<std::vector<std::shared_ptr<DeadlineSocket>>> listeners;
  for (const auto& share : forwarder->loops) listeners.emplace_back(1, share.listener);
  co_await closeOnTheirLoops(forwarder->loops, std::move(listeners));
  // Exchanges still waiting on the client sockets fail at once; a worker
  // still admitting a client opens nothing after this.
  co_await closeOnTheirLoops(forwarder->loops, forwarder->clientMap->closeAll());
  console::out("UDP 代理已关闭\n");
}

}  // namespace vantrel::udp
