#include "udp/udp_proxy.h"

#include "console/console.h"
#include "net/address.h"
#include "runtime/run_on_each.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "runtime/wait_group.h"
#include "supervision/process_state.h"
#include "supervision/service_status.h"
#include "udp/client_admit.h"
#include "udp/client_ports.h"
#include "udp/client_table.h"
#include "udp/datagram_receiver.h"
#include "udp/deadline_socket.h"
#include "udp/exchange.h"
#include "udp/receive_pool.h"
#include "udp/relay_replies.h"
#include "udp/send_request.h"
#include "udp/udp_open.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// g++ 12, depending on what it inlines into the coroutines of this file,
// takes the release of a coroutine frame through Asio's frame allocator
// for a mismatch with its allocation through the same allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantrel::udp {

namespace {

using asio::experimental::as_tuple;
using asio::ip::udp;

// Batches a receive thread takes from one bound socket before it lets the
// other forwarders' sockets go first: a flood on one entry delays another
// entry's datagrams by this much work of one thread, not by the flood.
constexpr size_t kDrainBatches = 8;
// How often the shutdown looks whether the receive threads have left the
// forwarder: they are out within one batch.
constexpr std::chrono::milliseconds kDrainPoll{1};
// A closed client socket's port rests past the longest wait for its reply.
static_assert(kPortRest > kExchangeDeadline);

// What one forwarder owns. Set before its socket joins the receive threads'
// set and only read afterwards, except the table, which is thread-safe.
struct Forwarder final : ReceiveSource {
  // The socket as bound, on the forwarder's own loop; the receive threads
  // take its datagrams and every loop sends replies from it.
  std::shared_ptr<DeadlineSocket> listener;
  udp::endpoint localAddr;
  // The loops its clients' sockets live on, the forwarder's own first.
  ClientTable::Loops homes;
  udp::endpoint targetUDPAddr;
  std::string targetAddr;
  // This forwarder's clients only: each is connected to this forwarder's
  // target.
  std::shared_ptr<ClientTable> clientMap;

  Drained drain(DatagramReceiver& receiver) override;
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

using Sockets = std::vector<std::shared_ptr<DeadlineSocket>>;

// On the sockets' loop.
asio::awaitable<void> closeSockets(Sockets sockets) {
  for (auto& socket : sockets) socket->close();
  co_return;
}

// Closes each loop's sockets on that loop, all loops at once, and waits
// until every one of them is closed.
asio::awaitable<void> closeOnTheirLoops(const ClientTable::Loops& homes,
                                        std::vector<Sockets> byLoop) {
  std::vector<runtime::EventLoop*> loops;
  std::vector<Sockets> groups;
  for (size_t i = 0; i < byLoop.size(); ++i) {
    if (byLoop[i].empty()) continue;
    loops.push_back(homes[i]);
    groups.push_back(std::move(byLoop[i]));
  }
  auto group = groups.begin();
  co_await runtime::runOnEach(
      loops, [&group](runtime::EventLoop&) { return closeSockets(std::move(*group++)); });
}

// A new client's reader, made while the client is in use (an idle entry
// may lose its socket to a reclaim), and started on the home loop once the
// first datagram is out: the target is at work while the home loop wakes.
std::optional<asio::awaitable<void>> readerFor(Forwarder& forwarder, const ClientUse& client,
                                               const udp::endpoint& clientAddr) {
  const std::shared_ptr<ClientEntry>& entry = client.shared();
  if (!entry->reader.start()) return std::nullopt;
  return relayReplies(entry, entry->targetConn, forwarder.listener, clientAddr);
}

// On a receive thread: the datagrams queued on the bound socket, each sent
// to the target by this thread itself, so a request is relayed by the
// thread that the kernel woke for it.
ReceiveSource::Drained Forwarder::drain(DatagramReceiver& receiver) {
  Drained drained;
  for (size_t batch = 0; batch < kDrainBatches; ++batch) {
    auto received = receiver.receive(listener->nativeHandle(), localAddr);
    if (!received) {
      // A failure the system reported on the socket, taken by this call:
      // what is queued behind it is still to take.
      console::outWhenRoom("UDP 读取数据失败: {}\n", received.failure());
      continue;
    }
    if (received.value() == 0) return drained;
    drained.datagrams += received.value();
    // A short batch took all that was queued: the bound socket has no
    // peer, so no error the system reports from the network can cut a
    // batch short, and a datagram that came after it is a new event of
    // the set. Only a full batch is worth another call.
    const bool emptied = received.value() < kReceiveBatch;
    const auto now = Clock::now();
    for (size_t i = 0; i < received.value(); ++i) {
      const udp::endpoint& clientAddr = receiver.sender(i);
      auto admitted = admitFromReceiver(clientMap, clientAddr, now);
      if (!admitted) continue;
      auto& client = *admitted;
      if (!client) {
        // The shutdown closed the table meanwhile: the datagram goes with
        // the forwarder.
        if (client.failure().cause == net::NetErrc::closed) continue;
        console::outWhenRoom("连接 UDP 目标 {} 失败: {}\n", targetAddr, client.failure());
        continue;
      }
      auto reader = readerFor(*this, client.value(), clientAddr);
      runtime::EventLoop& home = *client.value().entry().home;
      handleUdpTraffic(std::move(client.value()), receiver.data(i), clientAddr);
      if (reader) runtime::spawnTask(home.executor(), std::move(*reader));
    }
    if (emptied) return drained;
  }
  drained.more = true;
  return drained;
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
      [targetUDPAddr](runtime::EventLoop& there) {
        ClientPorts& ports = ClientBudget::process().ports();
        return dialTarget(there, targetUDPAddr, [&](const udp::endpoint& local) {
          return ports.resting(local, targetUDPAddr);
        });
      },
      net::SocketAddress{targetUDPAddr.address(), targetUDPAddr.port()});
}

}  // namespace

asio::awaitable<void> StartUdpProxy(runtime::EventLoop& loop, runtime::EventLoops& loops,
                                    supervision::ShutdownToken ctx, net::HostPort listenAddr,
                                    net::HostPort targetAddr) {
  // Declared first, so it is lowered last, after the forwarder's last line.
  runtime::WaitGroupRelease release(supervision::udp_wg);
  loop.assertInLoop();

  auto localAddr = co_await resolveUdp(loop.resolver(), listenAddr);
  if (!localAddr) {
    console::out("解析本地 UDP 地址 {} 失败: {}\n", listenAddr.text, localAddr.failure());
    supervision::forwarderFailed();
    co_return;
  }
  auto bound = bindListener(loop, localAddr.value());
  if (!bound) {
    console::out("监听 UDP {} 失败: {}\n", listenAddr.text, bound.failure());
    supervision::forwarderFailed();
    co_return;
  }
  auto forwarder = std::make_shared<Forwarder>();
  forwarder->listener = std::move(bound.value());
  ListenerClose closeOnExit(forwarder->listener);

  auto targetUDPAddr = co_await resolveUdp(loop.resolver(), targetAddr);
  if (!targetUDPAddr) {
    console::out("解析目标 UDP 地址 {} 失败: {}\n", targetAddr.text, targetUDPAddr.failure());
    supervision::forwarderFailed();
    co_return;
  }
  forwarder->localAddr = localAddr.value();
  forwarder->targetUDPAddr = targetUDPAddr.value();
  forwarder->targetAddr = targetAddr.text;
  forwarder->homes = homesOf(loop, loops);
  forwarder->clientMap = makeClientTable(forwarder->homes, forwarder->targetUDPAddr);
  // Without a thread to receive on it the forwarder would be bound and
  // deaf: that is a start failure like a failed bind.
  ReceivePool& receivers = ReceivePool::process();
  if (const auto ec = receivers.add(forwarder, forwarder->listener->nativeHandle())) {
    console::out("监听 UDP {} 失败: {}\n", listenAddr.text,
                 net::Failure::socket(
                     "listen", "udp",
                     net::SocketAddress{localAddr.value().address(), localAddr.value().port()},
                     std::nullopt, "pthread_create", ec));
    supervision::forwarderFailed();
    co_return;
  }

  console::out("UDP 代理启动: {} -> {}\n", listenAddr.text, targetAddr.text);
  supervision::forwarderStarted();

  co_await ctx.done();
  console::out("\n收到退出信号，正在关闭 UDP 代理...\n");
  // Out of the receive threads' set, and once the threads still in its
  // drain have left, nothing is sent on a client socket from another
  // thread any more. The socket itself is left as it is: one handed in by
  // the service manager serves the next instance too. A thread still in
  // its drain finishes its batch, which may wait for a reclaimed socket's
  // home loop, this one among them: this loop waits on a timer, never
  // blocking.
  receivers.remove(*forwarder);
  runtime::Timer drainsLeft(loop);
  while (!ReceivePool::left(*forwarder)) {
    drainsLeft.expires_at(runtime::Clock::now() + kDrainPoll);
    co_await drainsLeft.async_wait(as_tuple(asio::use_awaitable));
  }
  // Exchanges still waiting on the client sockets fail at once. Their
  // readers send replies from the bound socket's descriptor, so it closes
  // only once they can send no more; then the port is free.
  co_await closeOnTheirLoops(forwarder->homes, forwarder->clientMap->closeAll());
  forwarder->listener->close();
  console::out("UDP 代理已关闭\n");
}

}  // namespace vantrel::udp
