#include "udp/send_request.h"

#include "console/console.h"
#include "net/address.h"
#include "runtime/async_op.h"
#include "runtime/console_room.h"
#include "runtime/event_loop.h"
#include "runtime/spawn.h"
#include "udp/exchange.h"
#include "udp/reply_waits.h"

#include <sys/socket.h>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <utility>
#include <vector>

// g++ 12, depending on what it inlines into the coroutines of this file,
// takes the release of a coroutine frame through Asio's frame allocator
// for a mismatch with its allocation through the same allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantrel::udp {

namespace {

using asio::ip::udp;

void sendFailed(const DeadlineSocket& targetConn, const udp::endpoint& clientAddr,
                const net::Failure& failure) {
  const auto target = targetConn.remoteAddress().value_or(udp::endpoint());
  console::out("UDP 数据转发失败 {} -> {}: {}\n", net::renderAddress(clientAddr),
               net::renderAddress(target), failure);
}

// The datagram is out: from now on the home loop's reader answers the
// exchange, and the use of the entry goes with it.
void awaitReply(ClientUse& client) {
  const std::shared_ptr<ClientEntry> shared = client.shared();
  client.keep();
  if (shared->reader.sent(Clock::now()))
    shared->home->post([conn = shared->targetConn] { conn->nudge(); });
}

// On the home loop: the socket had no room when the receiver tried. The
// copy holds its place until it is out.
asio::awaitable<void> sendWhenRoom(ClientUse client, [[maybe_unused]] ReplyWait held,
                                   std::vector<std::byte> data, udp::endpoint clientAddr) {
  const std::shared_ptr<DeadlineSocket> targetConn = client.entry().targetConn;
  targetConn->setWriteDeadline(Clock::now() + kExchangeDeadline);
  auto sent = co_await targetConn->send(data);
  if (!sent) {
    if (!console::hasRoom())
      co_await runtime::asyncConsoleRoom(targetConn->loop(), asio::use_awaitable);
    sendFailed(*targetConn, clientAddr, sent.failure());
    co_return;
  }
  awaitReply(client);
}

}  // namespace

void handleUdpTraffic(ClientUse client, std::span<const std::byte> data,
                      const udp::endpoint& clientAddr) {
  ClientEntry& entry = client.entry();
  const DeadlineSocket& targetConn = *entry.targetConn;
  if (entry.reader.full(kMostAwaitingPerClient)) {
    console::waitForRoom();
    sendFailed(targetConn, clientAddr,
               targetFailure(targetConn, "write", "", net::NetErrc::waitBound));
    return;
  }
  for (;;) {
    const ssize_t n = ::send(entry.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (auto held = ReplyWaits::process().take(entry.waiting)) {
        runtime::EventLoop& home = *entry.home;
        runtime::spawnTask(
            home.executor(),
            sendWhenRoom(std::move(client), std::move(*held),
                         std::vector<std::byte>(data.begin(), data.end()), clientAddr));
        return;
      }
    }
    console::waitForRoom();
    sendFailed(targetConn, clientAddr,
               targetFailure(targetConn, "write", "send", {error, std::system_category()}));
    return;
  }
  awaitReply(client);
}

}  // namespace vantrel::udp
