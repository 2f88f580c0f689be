#include "udp/relay_replies.h"

#include "console/console.h"
#include "net/address.h"
#include "runtime/async_op.h"
#include "runtime/console_room.h"
#include "runtime/event_loop.h"
#include "runtime/run_on_each.h"
#include "udp/datagram_receiver.h"
#include "udp/exchange.h"
#include "udp/reader_handoff.h"
#include "udp/reader_step.h"

#include <sys/socket.h>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <vector>

// g++ 12, depending on what it inlines into the coroutines of this file,
// takes the release of a coroutine frame through Asio's frame allocator
// for a mismatch with its allocation through the same allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantrel::udp {

namespace {

using asio::ip::udp;

// The exchanges still waiting end: those counted in n, each with its line.
void endWaiting(ClientEntry& entry, const std::shared_ptr<ClientEntry>& shared, uint32_t n,
                const net::Failure* failure) {
  if (n == 0) return;
  entry.reader.ended(n);
  if (failure != nullptr)
    for (uint32_t i = 0; i < n; ++i) console::out("UDP 读取目标服务器响应失败: {}\n", *failure);
  ClientUse::end(shared, n);
}

// Up to this many time-out lines in one turn of the home loop: a client at
// its bound has tens of thousands of exchanges waiting when the deadline
// passes, and the loop's other clients wait for one slice of their lines
// at a time, not for all of them; each slice waits for room on the
// console, so their lines do not pile up there either.
constexpr uint32_t kTimeoutsPerTurn = 256;

asio::awaitable<void> endTimedOut(const std::shared_ptr<ClientEntry>& entry, uint32_t n,
                                  const net::Failure& failure) {
  runtime::EventLoop& loop = *entry->home;
  for (;;) {
    const uint32_t slice = std::min(n, kTimeoutsPerTurn);
    endWaiting(*entry, entry, slice, &failure);
    n -= slice;
    if (n == 0) co_return;
    if (console::hasRoom())
      co_await runtime::asyncNextTurn(loop, asio::use_awaitable);
    else
      co_await runtime::asyncConsoleRoom(loop, asio::use_awaitable);
  }
}

// On the forwarder's loop, which owns the bound socket's waits.
asio::awaitable<void> sendWhenListenerHasRoom(std::shared_ptr<DeadlineSocket> listener,
                                              std::vector<std::byte> reply,
                                              udp::endpoint clientAddr) {
  listener->setWriteDeadline(Clock::now() + kExchangeDeadline);
  auto replied = co_await listener->sendTo(reply, clientAddr);
  if (!replied) {
    if (!console::hasRoom())
      co_await runtime::asyncConsoleRoom(listener->loop(), asio::use_awaitable);
    console::out("UDP 发送响应失败: {}\n", replied.failure());
  }
}

// From any loop: a reply leaves from the bound socket's one descriptor at
// once. Only when the socket has no room does it wait, on the forwarder's
// loop, and this client's next reply waits behind it, so that its replies
// stay in order.
asio::awaitable<void> sendReply(const std::shared_ptr<DeadlineSocket>& listener,
                                std::span<const std::byte> reply, const udp::endpoint& clientAddr) {
  for (;;) {
    const ssize_t n =
        ::sendto(listener->nativeHandle(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 clientAddr.data(), static_cast<socklen_t>(clientAddr.size()));
    if (n >= 0) co_return;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    if (!console::hasRoom())
      co_await runtime::asyncConsoleRoom(listener->loop(), asio::use_awaitable);
    console::out(
        "UDP 发送响应失败: {}\n",
        net::Failure::socket("write", "udp", named(listener->localAddress()), named(clientAddr),
                             "sendto", {error, std::system_category()}));
    co_return;
  }
  // The loop's buffer is the next reply's: this one waits in its own.
  runtime::EventLoop* const forwarderLoop[] = {&listener->loop()};
  co_await runtime::runOnEach(forwarderLoop, [&](runtime::EventLoop&) {
    return sendWhenListenerHasRoom(listener, std::vector<std::byte>(reply.begin(), reply.end()),
                                   clientAddr);
  });
}

}  // namespace

asio::awaitable<void> relayReplies(std::shared_ptr<ClientEntry> entry,
                                   std::shared_ptr<DeadlineSocket> targetConn,
                                   std::shared_ptr<DeadlineSocket> listener,
                                   udp::endpoint clientAddr) {
  runtime::EventLoop& loop = *entry->home;
  loop.assertInLoop();
  ReaderHandoff& handoff = entry->reader;
  std::optional<net::Failure> refusal;  // reported while no exchange waited
  bool fresh = true;                    // nothing read from the socket yet
  for (;;) {
    const uint32_t awaiting = handoff.awaiting();
    const Clock::time_point deadline = handoff.deadline();
    const ReaderKnows knows{.open = targetConn->isOpen(),
                            .refusalKept = refusal.has_value(),
                            .awaiting = awaiting != 0,
                            .fresh = fresh};
    switch (nextStep(
        knows, [&deadline] { return Clock::now() >= deadline; },
        [] { return console::hasRoom(); })) {
      case ReaderStep::endAll: {
        const auto closed = targetFailure(*targetConn, "read", "", net::NetErrc::closed);
        endWaiting(*entry, entry, awaiting, &closed);
        co_return;
      }
      case ReaderStep::waitForConsole:
        // The exchanges it would end wait with it: no line piles up for a
        // console nobody reads.
        co_await runtime::asyncConsoleRoom(loop, asio::use_awaitable);
        break;
      case ReaderStep::endRefused:
        endWaiting(*entry, entry, 1, &*refusal);
        refusal.reset();
        break;
      case ReaderStep::park:
        if (handoff.tryPark()) co_await targetConn->nudged();
        break;
      case ReaderStep::watch: {
        // The deadline as the last exchange set it; a later exchange moves
        // it, which the reader finds when this one passes. Recently busy:
        // the next exchange of the client finds the reader awake and needs
        // no wake-up.
        targetConn->setReadDeadline(deadline);
        auto queued = co_await targetConn->waitQueued();
        if (!queued && queued.failure().cause != net::NetErrc::timeout && targetConn->isOpen()) {
          // The system reports a failure once: it is kept for the exchange it
          // belongs to, the oldest, which may have begun meanwhile.
          refusal = queued.failure();
        } else if (queued && queued.value() && handoff.awaiting() == 0) {
          // A reply nobody waits for stays queued.
          if (handoff.tryPark()) co_await targetConn->nudged();
        }
        // An arrival not looked at: the exchange that began meanwhile reads
        // it at once, and without one the next look tells what it is.
        break;
      }
      case ReaderStep::firstArrival:
        // The socket joins the loop's set and the reply's arrival wakes the
        // loop; a failure here is met again by the read that follows.
        targetConn->setReadDeadline(deadline);
        fresh = false;
        (void)co_await targetConn->waitFirstArrival();
        break;
      case ReaderStep::receive: {
        targetConn->setReadDeadline(deadline);
        const std::span<std::byte> area = loop.copyBuffer().first(kDatagramSize);
        auto received = co_await targetConn->receive(area);
        if (received) {
          const size_t length = received.value();
          endWaiting(*entry, entry, 1, nullptr);
          co_await sendReply(listener, area.first(length), clientAddr);
          break;
        }
        if (!targetConn->isOpen()) break;
        if (!console::hasRoom()) co_await runtime::asyncConsoleRoom(loop, asio::use_awaitable);
        // A failure the system reports on the socket (the target refused the
        // last datagram, say) is the oldest exchange's outcome, as its reply
        // would have been.
        if (received.failure().cause != net::NetErrc::timeout)
          endWaiting(*entry, entry, 1, &received.failure());
        else if (const uint32_t overdue = handoff.overdue(Clock::now()))
          co_await endTimedOut(entry, overdue, received.failure());
        break;
      }
    }
  }
}

}  // namespace vantrel::udp
