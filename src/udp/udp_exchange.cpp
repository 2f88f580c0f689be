/*
 * Carries one client datagram to the target and at most one datagram back. Send, wait and forward
 * run strictly in turn; a failure prints its line and ends the exchange there, so nothing is tried
 * twice. The buffer changes hands midway, since the wait between the two datagrams can be long.
 */
#include "udp/udp_exchange.h"

#include "console/console.h"
#include "net/address.h"

namespace vantrel::udp {

asio::awaitable<void> handleUdpTraffic(std::shared_ptr<DeadlineSocket> listener,
                                       std::shared_ptr<DeadlineSocket> targetConn,
                                       asio::ip::udp::endpoint clientAddr, PooledBuffer data) {
  targetConn->setWriteDeadline(Clock::now() + kExchangeDeadline);
  auto sent = co_await targetConn->send(data.bytes());
  if (!sent) {
    const auto target = targetConn->remoteAddress().value_or(asio::ip::udp::endpoint());
    console::out("UDP 数据转发失败 {} -> {}: {}\n", net::renderAddress(clientAddr),
                 net::renderAddress(target), sent.failure());
    co_return;
  }

  // Each new exchange of the client moves the socket's deadline later, so
  // waiting exchanges add up while the client sends; waiting holds no buffer.
  data.release();
  targetConn->setReadDeadline(Clock::now() + kExchangeDeadline);
  std::span<std::byte> reply;
  // The result carries just the length, so the callback keeps the span it hands out in reply for
  // the forwarding below.
  auto received = co_await targetConn->receiveInTurn([&data, &reply] {
    reply = data.receiveArea();
    return reply;
  });
  if (!received) {
    console::out("UDP 读取目标服务器响应失败: {}\n", received.failure());
    co_return;
  }
  const size_t length = received.value();

  listener->setWriteDeadline(Clock::now() + kExchangeDeadline);
  auto replied = co_await listener->sendTo(reply.first(length), clientAddr);
  if (!replied) console::out("UDP 发送响应失败: {}\n", replied.failure());
}

}  // namespace vantrel::udp
