// Deadlines of a UDP socket on loopback: a deadline is a setting of the
// socket that governs every pending operation of its direction, whoever set
// it, and close ends pending operations.

#include "udp/deadline_socket.h"
#include "fail_on_throw.h"
#include "net/failure.h"
#include "runtime/timer.h"
#include "sys/unique_fd.h"
#include "test_loop.h"
#include "udp/datagram_receiver.h"
#include "udp/udp_open.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::udp {
namespace {

using asio::ip::udp;
using std::chrono::milliseconds;
using vantrel::testing::failOnThrow;

// A run never takes longer than this; an operation still pending then is a
// fault of the socket, reported as "pending".
constexpr auto kRunBound = std::chrono::seconds(8);

// A plain socket on loopback that plays the peer.
struct Peer {
  Peer() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    address = udp::endpoint(asio::ip::make_address("127.0.0.1"), ntohs(sa.sin_port));
  }
  void sendTo(const udp::endpoint& to, const std::string& bytes) const {
    ASSERT_EQ(::sendto(fd.get(), bytes.data(), bytes.size(), 0, to.data(),
                       static_cast<socklen_t>(to.size())),
              static_cast<ssize_t>(bytes.size()));
  }
  std::string receive() const {
    std::array<char, 65536> buf{};
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    return n < 0 ? std::string("<error>") : std::string(buf.data(), static_cast<size_t>(n));
  }
  sys::UniqueFd fd;
  udp::endpoint address;
};

std::shared_ptr<DeadlineSocket> boundSocket(TestLoop& io) {
  auto bound = bindListener(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_TRUE(bound.ok());
  return bound.ok() ? bound.value() : nullptr;
}

std::shared_ptr<DeadlineSocket> connectedSocket(TestLoop& io, const udp::endpoint& to) {
  auto dialed = dialTarget(io, to);
  EXPECT_TRUE(dialed.ok());
  return dialed.ok() ? dialed.value() : nullptr;
}

// Runs the loop until done() holds or the bound passes. A deadline timer
// may still wait after the operations it governed have ended; it is left
// behind with the loop.
template <typename Done>
void runUntil(TestLoop& io, Done done) {
  io.runUntil(done, kRunBound);
}

struct Outcome {
  std::string kind = "pending";  // data, timeout, closed, other:..., pending
  std::string bytes;
  milliseconds at{0};  // after the start of the run
  std::string text;    // the failure's description
};

Outcome fromResult(const net::Result<size_t>& result, std::span<const std::byte> buffer,
                   Clock::time_point start) {
  Outcome out;
  out.at = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  if (result.ok()) {
    out.kind = "data";
    out.bytes.assign(reinterpret_cast<const char*>(buffer.data()), result.value());
    return out;
  }
  const auto& failure = result.failure();
  out.text = net::describe(failure);
  if (failure.cause == net::NetErrc::timeout)
    out.kind = "timeout";
  else if (failure.cause == net::NetErrc::closed)
    out.kind = "closed";
  else
    out.kind = "other:" + out.text;
  return out;
}

asio::awaitable<void> receiveInto(DeadlineSocket& socket, Outcome& out, Clock::time_point start) {
  std::array<std::byte, kDatagramSize> buffer{};
  auto result = co_await socket.receive(buffer);
  out = fromResult(result, buffer, start);
}

asio::awaitable<void> after(Clock::time_point at) {
  runtime::Timer timer(runtime::loopOf(co_await asio::this_coro::executor), at);
  co_await timer.async_wait(asio::use_awaitable);
}

// What another task does to the socket while the receive is pending.
enum class Action { none, setReadDeadline, setWriteDeadline, clearReadDeadline, close };

struct ReceiveCase {
  std::string name;
  std::optional<int> deadlineMs =
      std::nullopt;         // read deadline set before the receive, from the start
  bool sendFirst = false;   // a datagram is queued before the receive starts
  bool closeFirst = false;  // the socket is closed before the receive starts
  Action action = Action::none;
  int actionAtMs = 0;
  int actionDeadlineMs = 0;                    // the deadline the action sets, from the start
  std::optional<int> sendAtMs = std::nullopt;  // a datagram arrives while the receive is pending
  std::string expect;                          // the outcome's kind
  int notBeforeMs = 0;                         // the outcome may not come earlier
};

void PrintTo(const ReceiveCase& c, std::ostream* os) {
  *os << c.name;
}

class PendingReceive : public ::testing::TestWithParam<ReceiveCase> {};

asio::awaitable<void> act(DeadlineSocket& socket, const ReceiveCase& c, Clock::time_point start) {
  co_await after(start + milliseconds(c.actionAtMs));
  const auto deadline = start + milliseconds(c.actionDeadlineMs);
  switch (c.action) {
    case Action::none:
      break;
    case Action::setReadDeadline:
      socket.setReadDeadline(deadline);
      break;
    case Action::setWriteDeadline:
      socket.setWriteDeadline(deadline);
      break;
    case Action::clearReadDeadline:
      socket.setReadDeadline(noDeadline);
      break;
    case Action::close:
      socket.close();
      break;
  }
}

asio::awaitable<void> sendLater(const Peer& peer, udp::endpoint to, Clock::time_point at) {
  co_await after(at);
  peer.sendTo(to, "late datagram");
}

// The receive runs on a socket connected to the peer, as a client's does.
TEST_P(PendingReceive, EndsAsItsSocketsDeadlineSays) {
  const ReceiveCase& c = GetParam();
  TestLoop io;
  Peer peer;
  auto socket = connectedSocket(io, peer.address);
  ASSERT_TRUE(socket);
  const auto start = Clock::now();
  if (c.deadlineMs) socket->setReadDeadline(start + milliseconds(*c.deadlineMs));
  if (c.sendFirst) peer.sendTo(socket->localAddress(), "queued datagram");
  if (c.closeFirst) socket->close();

  Outcome outcome;
  asio::co_spawn(io.get_executor(), receiveInto(*socket, outcome, start), failOnThrow());
  if (c.action != Action::none)
    asio::co_spawn(io.get_executor(), act(*socket, c, start), failOnThrow());
  if (c.sendAtMs)
    asio::co_spawn(io.get_executor(),
                   sendLater(peer, socket->localAddress(), start + milliseconds(*c.sendAtMs)),
                   failOnThrow());
  runUntil(io, [&] { return outcome.kind != "pending"; });

  EXPECT_EQ(outcome.kind, c.expect) << outcome.text;
  EXPECT_GE(outcome.at.count(), c.notBeforeMs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PendingReceive,
    ::testing::Values(ReceiveCase{.name = "DeadlinePassesWithoutData",
                                  .deadlineMs = 150,
                                  .expect = "timeout",
                                  .notBeforeMs = 150},
                      ReceiveCase{.name = "DataBeforeTheDeadline",
                                  .deadlineMs = 3000,
                                  .sendAtMs = 100,
                                  .expect = "data",
                                  .notBeforeMs = 100},
                      ReceiveCase{.name = "PassedDeadlineFailsAtOnceEvenWithDataQueued",
                                  .deadlineMs = -1,
                                  .sendFirst = true,
                                  .expect = "timeout"},
                      ReceiveCase{
                          .name = "QueuedDataWithoutDeadline", .sendFirst = true, .expect = "data"},
                      ReceiveCase{.name = "MovedLaterLetsThePendingReceiveGoOn",
                                  .deadlineMs = 200,
                                  .action = Action::setReadDeadline,
                                  .actionAtMs = 50,
                                  .actionDeadlineMs = 5000,
                                  .sendAtMs = 1000,
                                  .expect = "data",
                                  .notBeforeMs = 1000},
                      ReceiveCase{.name = "MovedLaterThenPasses",
                                  .deadlineMs = 100,
                                  .action = Action::setReadDeadline,
                                  .actionAtMs = 50,
                                  .actionDeadlineMs = 600,
                                  .expect = "timeout",
                                  .notBeforeMs = 600},
                      ReceiveCase{.name = "MovedEarlierFiresEarlier",
                                  .deadlineMs = 60000,
                                  .action = Action::setReadDeadline,
                                  .actionAtMs = 50,
                                  .actionDeadlineMs = 300,
                                  .expect = "timeout",
                                  .notBeforeMs = 300},
                      ReceiveCase{.name = "ClearedDeadlineWaitsForData",
                                  .deadlineMs = 200,
                                  .action = Action::clearReadDeadline,
                                  .actionAtMs = 50,
                                  .sendAtMs = 1000,
                                  .expect = "data",
                                  .notBeforeMs = 1000},
                      ReceiveCase{.name = "SetByAnotherTaskGovernsThePendingReceive",
                                  .action = Action::setReadDeadline,
                                  .actionAtMs = 50,
                                  .actionDeadlineMs = 300,
                                  .expect = "timeout",
                                  .notBeforeMs = 300},
                      ReceiveCase{.name = "SetInThePastByAnotherTaskEndsItAtOnce",
                                  .action = Action::setReadDeadline,
                                  .actionAtMs = 100,
                                  .actionDeadlineMs = 0,
                                  .expect = "timeout",
                                  .notBeforeMs = 100},
                      ReceiveCase{.name = "WriteDeadlineDoesNotGovernReceives",
                                  .action = Action::setWriteDeadline,
                                  .actionAtMs = 50,
                                  .actionDeadlineMs = 0,
                                  .sendAtMs = 500,
                                  .expect = "data",
                                  .notBeforeMs = 500},
                      ReceiveCase{.name = "CloseEndsThePendingReceive",
                                  .action = Action::close,
                                  .actionAtMs = 100,
                                  .expect = "closed",
                                  .notBeforeMs = 100},
                      ReceiveCase{.name = "ClosedSocketFailsAtOnce",
                                  .sendFirst = true,
                                  .closeFirst = true,
                                  .expect = "closed"}));

// Four receives pending on one socket: one datagram goes to exactly one of
// them, and the one deadline that a fifth task sets ends all the others.
TEST(SharedDeadline, GovernsEveryPendingReceive) {
  TestLoop io;
  Peer peer;
  auto socket = connectedSocket(io, peer.address);
  ASSERT_TRUE(socket);
  const auto start = Clock::now();
  std::vector<Outcome> outcomes(4);
  for (auto& outcome : outcomes)
    asio::co_spawn(io.get_executor(), receiveInto(*socket, outcome, start), failOnThrow());
  asio::co_spawn(io.get_executor(),
                 sendLater(peer, socket->localAddress(), start + milliseconds(100)), failOnThrow());
  ReceiveCase setter{.name = "setter",
                     .action = Action::setReadDeadline,
                     .actionAtMs = 400,
                     .actionDeadlineMs = 600,
                     .expect = ""};
  asio::co_spawn(io.get_executor(), act(*socket, setter, start), failOnThrow());
  runUntil(io, [&] {
    return std::none_of(outcomes.begin(), outcomes.end(),
                        [](const Outcome& o) { return o.kind == "pending"; });
  });

  int data = 0, timeouts = 0;
  for (const auto& o : outcomes) {
    if (o.kind == "data") {
      ++data;
      EXPECT_EQ(o.bytes, "late datagram");
    } else if (o.kind == "timeout") {
      ++timeouts;
      EXPECT_GE(o.at.count(), 600);
    } else {
      ADD_FAILURE() << o.kind << " " << o.text;
    }
  }
  EXPECT_EQ(data, 1);
  EXPECT_EQ(timeouts, 3);
}

// Received datagrams: cut to the buffer, zero-length ones as zero-length.
class ReceivedSize : public ::testing::TestWithParam<size_t> {};

TEST_P(ReceivedSize, IsCutToTheBuffer) {
  const size_t sent = GetParam();
  TestLoop io;
  Peer peer;
  auto socket = connectedSocket(io, peer.address);
  ASSERT_TRUE(socket);
  std::string payload(sent, '\0');
  for (size_t i = 0; i < sent; ++i) payload[i] = static_cast<char>('a' + i % 26);
  peer.sendTo(socket->localAddress(), payload);
  socket->setReadDeadline(Clock::now() + std::chrono::seconds(5));
  Outcome outcome;
  asio::co_spawn(io.get_executor(), receiveInto(*socket, outcome, Clock::now()), failOnThrow());
  runUntil(io, [&] { return outcome.kind != "pending"; });
  ASSERT_EQ(outcome.kind, "data") << outcome.text;
  EXPECT_EQ(outcome.bytes, payload.substr(0, std::min(sent, kDatagramSize)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReceivedSize, ::testing::Values(0, 1, 4095, 4096, 4097, 9000));

// The words of a failure: the operation, the socket's addresses as noted
// when it was opened (a closed socket still names them) and the cause.
struct FailureCase {
  std::string name;
  bool connected;    // on the client side of a connected pair, else the bound socket
  bool write;        // a send, else a receive (on a connected socket only)
  bool close;        // closed before, else a deadline passed before
  std::string form;  // {local} and {remote} stand for the addresses
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class FailureText : public ::testing::TestWithParam<FailureCase> {};

asio::awaitable<void> operate(DeadlineSocket& socket, const FailureCase& c, udp::endpoint peer,
                              Outcome& out) {
  std::array<std::byte, 16> buffer{};
  net::Result<size_t> result = size_t{0};
  if (c.write && c.connected)
    result = co_await socket.send(std::span(buffer).first(4));
  else if (c.write)
    result = co_await socket.sendTo(std::span(buffer).first(4), peer);
  else
    result = co_await socket.receive(buffer);
  out = fromResult(result, buffer, Clock::now());
}

TEST_P(FailureText, NamesOperationAddressesAndCause) {
  const auto& c = GetParam();
  TestLoop io;
  Peer peer;
  auto socket = c.connected ? connectedSocket(io, peer.address) : boundSocket(io);
  ASSERT_TRUE(socket);
  const std::string local = fmt::format("127.0.0.1:{}", socket->localAddress().port());
  const std::string remote = fmt::format("127.0.0.1:{}", peer.address.port());
  if (c.close) {
    socket->close();
  } else {
    socket->setReadDeadline(Clock::now() - milliseconds(1));
    socket->setWriteDeadline(Clock::now() - milliseconds(1));
  }
  Outcome outcome;
  asio::co_spawn(io.get_executor(), operate(*socket, c, peer.address, outcome), failOnThrow());
  runUntil(io, [&] { return outcome.kind != "pending"; });
  EXPECT_EQ(outcome.text, fmt::format(fmt::runtime(c.form), fmt::arg("local", local),
                                      fmt::arg("remote", remote)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailureText,
    ::testing::Values(FailureCase{"ConnectedReceiveTimesOut", true, false, false,
                                  "read udp {local}->{remote}: i/o timeout"},
                      FailureCase{"ConnectedSendTimesOut", true, true, false,
                                  "write udp {local}->{remote}: i/o timeout"},
                      FailureCase{"ConnectedReceiveOnClosed", true, false, true,
                                  "read udp {local}->{remote}: use of closed network connection"},
                      FailureCase{"BoundSendToTimesOut", false, true, false,
                                  "write udp {local}->{remote}: i/o timeout"},
                      FailureCase{
                          "BoundSendToOnClosed", false, true, true,
                          "write udp {local}->{remote}: use of closed network connection"}));

// A reader waits for what comes on a client's socket before it reads: the
// wait that looks first says whether it saw the datagram (or the failure)
// itself, the wait for a new socket's first arrival never looks; either
// way no arrival is missed, and the read that follows takes it.
struct ArrivalCase {
  std::string name;
  bool first = false;          // waitFirstArrival, else waitQueued
  bool queuedBefore = false;   // a datagram is queued before the wait
  bool refusedBefore = false;  // the target refused a datagram before the wait
  std::optional<int> sendAtMs = std::nullopt;
  std::optional<int> deadlineMs = std::nullopt;
  std::string expectWait;  // looked, arrived, timeout, refused
  std::string expectRead;  // the read after it: data, refused; empty: none
};

void PrintTo(const ArrivalCase& c, std::ostream* os) {
  *os << c.name;
}

std::string kindOf(const net::Failure& failure) {
  if (failure.cause == net::NetErrc::timeout) return "timeout";
  if (failure.cause == std::errc::connection_refused) return "refused";
  return "other:" + net::describe(failure);
}

asio::awaitable<net::Result<bool>> arrivalOf(DeadlineSocket& socket, bool first) {
  if (first) co_return co_await socket.waitFirstArrival();
  co_return co_await socket.waitQueued();
}

asio::awaitable<void> waitThenRead(DeadlineSocket& socket, bool first, std::string& waited,
                                   std::string& read) {
  auto arrival = co_await arrivalOf(socket, first);
  if (!arrival) {
    waited = kindOf(arrival.failure());
    co_return;
  }
  waited = arrival.value() ? "looked" : "arrived";
  std::array<std::byte, kDatagramSize> buffer{};
  auto received = co_await socket.receive(buffer);
  read = received ? "data" : kindOf(received.failure());
}

class ArrivalWait : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(ArrivalWait, EndsOnWhatComesAndTheReadTakesIt) {
  const ArrivalCase& c = GetParam();
  TestLoop io;
  Peer peer;
  auto socket = connectedSocket(io, peer.address);
  ASSERT_TRUE(socket);
  const auto start = Clock::now();
  if (c.deadlineMs) socket->setReadDeadline(start + milliseconds(*c.deadlineMs));
  if (c.queuedBefore) peer.sendTo(socket->localAddress(), "queued datagram");
  if (c.refusedBefore) {
    // Nobody listens on the target's port any more: loopback reports the
    // refusal on the socket before the send returns.
    peer.fd.reset();
    const std::byte one{1};
    ASSERT_EQ(::send(socket->nativeHandle(), &one, 1, 0), 1);
  }
  std::string waited = "pending", read;
  asio::co_spawn(io.get_executor(), waitThenRead(*socket, c.first, waited, read), failOnThrow());
  if (c.sendAtMs)
    asio::co_spawn(io.get_executor(),
                   sendLater(peer, socket->localAddress(), start + milliseconds(*c.sendAtMs)),
                   failOnThrow());
  runUntil(io, [&] { return waited != "pending" && (c.expectRead.empty() || !read.empty()); });
  EXPECT_EQ(waited, c.expectWait);
  EXPECT_EQ(read, c.expectRead);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArrivalWait,
    ::testing::Values(
        ArrivalCase{"LookSeesQueued", false, true, false, {}, {}, "looked", "data"},
        ArrivalCase{"LookThenArrival", false, false, false, 50, {}, "arrived", "data"},
        ArrivalCase{"LookSeesRefusal", false, false, true, {}, {}, "refused", ""},
        ArrivalCase{"LookTimesOut", false, false, false, {}, 50, "timeout", ""},
        ArrivalCase{"FirstArrivalAlreadyQueued", true, true, false, {}, {}, "arrived", "data"},
        ArrivalCase{"FirstArrivalLater", true, false, false, 50, {}, "arrived", "data"},
        ArrivalCase{"FirstArrivalIsARefusal", true, false, true, {}, {}, "arrived", "refused"},
        ArrivalCase{"FirstArrivalTimesOut", true, false, false, {}, 50, "timeout", ""}),
    [](const auto& p) { return p.param.name; });

// Sends leave as one datagram each, to the connected peer or to the given
// address, with the deadline in the future.
TEST(Sending, ReachesThePeer) {
  TestLoop io;
  Peer peer;
  auto connected = connectedSocket(io, peer.address);
  auto bound = boundSocket(io);
  ASSERT_TRUE(connected && bound);
  connected->setWriteDeadline(Clock::now() + std::chrono::seconds(5));
  bound->setWriteDeadline(Clock::now() + std::chrono::seconds(5));
  std::vector<net::Result<size_t>> results;
  auto sendBoth = [](DeadlineSocket& c, DeadlineSocket& b, udp::endpoint to,
                     std::vector<net::Result<size_t>>& out) -> asio::awaitable<void> {
    static const std::string one = "first", two = "";
    out.push_back(co_await c.send(std::as_bytes(std::span(one))));
    out.push_back(co_await b.sendTo(std::as_bytes(std::span(two)), to));
  };
  // A coroutine lambda without captures: its state is all in parameters.
  asio::co_spawn(io.get_executor(), sendBoth(*connected, *bound, peer.address, results),
                 failOnThrow());
  runUntil(io, [&] { return results.size() == 2; });
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].ok()) << net::describe(results[0].failure());
  ASSERT_TRUE(results[1].ok()) << net::describe(results[1].failure());
  EXPECT_EQ(results[0].value(), 5u);
  EXPECT_EQ(results[1].value(), 0u);
  EXPECT_EQ(peer.receive(), "first");
  EXPECT_EQ(peer.receive(), "");
}

// The owner may drop the socket while a receive waits: the receive ends as
// on a closed socket and touches nothing freed.
TEST(Dropping, EndsThePendingReceive) {
  TestLoop io;
  Peer peer;
  auto socket = connectedSocket(io, peer.address);
  ASSERT_TRUE(socket);
  Outcome outcome;
  auto drop = [](std::shared_ptr<DeadlineSocket>& s) -> asio::awaitable<void> {
    co_await after(Clock::now() + milliseconds(50));
    s.reset();
  };
  asio::co_spawn(io.get_executor(), receiveInto(*socket, outcome, Clock::now()), failOnThrow());
  asio::co_spawn(io.get_executor(), drop(socket), failOnThrow());
  runUntil(io, [&] { return outcome.kind != "pending"; });
  EXPECT_EQ(outcome.kind, "closed") << outcome.text;
}

}  // namespace
}  // namespace vantrel::udp
