#include "udp/udp_exchange.h"

#include "console/console.h"
#include "net/address.h"

namespace vantrel::udp {

namespace {

void sendFailed(const DeadlineSocket& targetConn, const asio::ip::udp::endpoint& clientAddr,
                const net::Failure& failure) {
  const auto target = targetConn.remoteAddress().value_or(asio::ip::udp::endpoint());
  console::out("UDP 数据转发失败 {} -> {}: {}\n", net::renderAddress(clientAddr),
               net::renderAddress(target), failure);
}

}  // namespace

asio::awaitable<void> handleUdpTraffic(std::shared_ptr<DeadlineSocket> listener,
                                       std::shared_ptr<DeadlineSocket> targetConn,
                                       asio::ip::udp::endpoint clientAddr, PooledBuffer data,
                                       ReplyTurn turn) {
  if (turn == ReplyTurn::notAwaited) {
    // The deadlines stay as the waiting exchanges set them.
    auto sent = targetConn->trySend(data.bytes());
    if (!sent) {
      sendFailed(*targetConn, clientAddr, sent.failure());
      co_return;
    }
    const auto& local = targetConn->localAddress();
    const auto target = targetConn->remoteAddress();
    console::out("UDP 读取目标服务器响应失败: {}\n",
                 net::Failure::socket(
                     "read", "udp", net::SocketAddress{local.address(), local.port()},
                     target ? std::optional(net::SocketAddress{target->address(), target->port()})
                            : std::nullopt,
                     "", net::NetErrc::waitBound));
    co_return;
  }

  targetConn->setWriteDeadline(Clock::now() + kExchangeDeadline);
  auto sent = co_await targetConn->send(data.bytes());
  if (!sent) {
    sendFailed(*targetConn, clientAddr, sent.failure());
    co_return;
  }

  // Each new exchange of the client moves the socket's deadline later, so
  // waiting exchanges add up while the client sends; waiting holds no buffer.
  data.release();
  targetConn->setReadDeadline(Clock::now() + kExchangeDeadline);
  std::span<std::byte> reply;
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
