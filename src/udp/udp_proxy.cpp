#include "udp/udp_proxy.h"

#include "console/console.h"
#include "net/address.h"
#include "runtime/process_state.h"
#include "runtime/spawn.h"
#include "udp/buffer_pool.h"
#include "udp/deadline_socket.h"
#include "udp/udp_exchange.h"
#include "udp/udp_open.h"

#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <cassert>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

namespace vantrel::udp {

namespace {

using asio::ip::udp;

constexpr int kReceiveWorkers = 4;
// How long a worker waits in one receive before it looks for the shutdown.
constexpr std::chrono::seconds kReceiveDeadline{1};
// Idle datagram buffers a forwarder keeps for its next exchanges.
constexpr size_t kIdleBuffers = 64;

// What one forwarder owns. It lives on the forwarder's event loop, and only
// tasks of that loop (the forwarder, its workers and its exchanges) touch
// it, so none of it needs a lock.
struct Forwarder {
  Forwarder(asio::any_io_executor ex, std::shared_ptr<DeadlineSocket> bound)
      : executor(std::move(ex)), listener(std::move(bound)) {}

  // The client's socket toward the target, opened on the client's first
  // datagram. Finding and opening are one step on this loop, so a client
  // address never gets a second socket that nobody would close.
  net::Result<std::shared_ptr<DeadlineSocket>> clientSocket(const udp::endpoint& clientAddr) {
    std::string clientKey = net::renderAddress(clientAddr);
    if (auto found = clientMap.find(clientKey); found != clientMap.end()) return found->second;
    auto opened = dialTarget(executor, targetUDPAddr);
    if (!opened) return opened.failure();
    clientMap.emplace(std::move(clientKey), opened.value());
    return std::move(opened.value());
  }

  void closeAll() {
    listener->close();
    for (auto& [clientKey, targetConn] : clientMap) targetConn->close();
  }

  asio::any_io_executor executor;
  std::shared_ptr<DeadlineSocket> listener;
  udp::endpoint targetUDPAddr;
  std::string targetAddr;
  // This forwarder's clients only, keyed by their rendered address: each
  // is connected to this forwarder's target. Entries stay until the end.
  std::unordered_map<std::string, std::shared_ptr<DeadlineSocket>> clientMap;
  std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(kIdleBuffers);
};

// Closes the listener on every way out of the forwarder once it is bound.
class ListenerClose {
 public:
  explicit ListenerClose(DeadlineSocket& listener) : listener_(listener) {}
  ListenerClose(const ListenerClose&) = delete;
  ListenerClose& operator=(const ListenerClose&) = delete;
  ~ListenerClose() { listener_.close(); }

 private:
  DeadlineSocket& listener_;
};

// Loop-bound code asserts that it runs on the loop it belongs to.
[[maybe_unused]] bool onOwnLoop(const asio::any_io_executor& executor) {
  const auto* loop = executor.target<asio::io_context::executor_type>();
  return loop == nullptr || loop->running_in_this_thread();
}

bool isTimeout(const net::Failure& failure) {
  const std::error_code cause = failure.cause;
  return cause == net::NetErrc::timeout || cause == std::errc::timed_out ||
         cause == std::errc::resource_unavailable_try_again ||
         cause == std::errc::operation_would_block;
}

asio::awaitable<void> receiveUdpTraffic(runtime::ShutdownToken ctx,
                                        std::shared_ptr<Forwarder> forwarder) {
  runtime::WaitGroupRelease release(runtime::udp_wg);
  assert(onOwnLoop(forwarder->executor));
  auto buffer = std::make_unique_for_overwrite<DatagramBuffer>();
  DeadlineSocket& listener = *forwarder->listener;
  udp::endpoint clientAddr;
  for (;;) {
    if (ctx.cancelled()) co_return;
    listener.setReadDeadline(Clock::now() + kReceiveDeadline);
    auto received = co_await listener.receiveFrom(*buffer, clientAddr);
    if (!received) {
      if (isTimeout(received.failure())) continue;
      if (ctx.cancelled()) co_return;
      console::out("UDP 读取数据失败: {}\n", received.failure());
      continue;
    }
    auto targetConn = forwarder->clientSocket(clientAddr);
    if (!targetConn) {
      console::out("连接 UDP 目标 {} 失败: {}\n", forwarder->targetAddr, targetConn.failure());
      continue;
    }
    const std::span<const std::byte> datagram(buffer->data(), received.value());
    runtime::spawnTask(forwarder->executor,
                       handleUdpTraffic(forwarder->listener, std::move(targetConn.value()),
                                        clientAddr, forwarder->buffers->copyOf(datagram)));
  }
}

}  // namespace

asio::awaitable<void> StartUdpProxy(runtime::ShutdownToken ctx, std::string listenAddr,
                                    std::string targetAddr) {
  // Declared first, so it is lowered last, after the forwarder's last line.
  runtime::WaitGroupRelease release(runtime::udp_wg);

  auto localAddr = co_await resolveUdp(listenAddr);
  if (!localAddr) {
    console::out("解析本地 UDP 地址 {} 失败: {}\n", listenAddr, localAddr.failure());
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto bound = bindListener(executor, localAddr.value());
  if (!bound) {
    console::out("监听 UDP {} 失败: {}\n", listenAddr, bound.failure());
    co_return;
  }
  auto forwarder = std::make_shared<Forwarder>(executor, std::move(bound.value()));
  ListenerClose closeOnExit(*forwarder->listener);

  auto targetUDPAddr = co_await resolveUdp(targetAddr);
  if (!targetUDPAddr) {
    console::out("解析目标 UDP 地址 {} 失败: {}\n", targetAddr, targetUDPAddr.failure());
    co_return;
  }
  forwarder->targetUDPAddr = targetUDPAddr.value();
  forwarder->targetAddr = targetAddr;

  console::out("UDP 代理启动: {} -> {}\n", listenAddr, targetAddr);
  for (int i = 0; i < kReceiveWorkers; ++i) {
    runtime::udp_wg.add(1);
    runtime::spawnTask(executor, receiveUdpTraffic(ctx, forwarder));
  }

  co_await ctx.done();
  console::out("\n收到退出信号，正在关闭 UDP 代理...\n");
  // Pending receives and exchanges end at once; the workers, finding the
  // shutdown, end without a line.
  forwarder->closeAll();
  console::out("UDP 代理已关闭\n");
}

}  // namespace vantrel::udp
