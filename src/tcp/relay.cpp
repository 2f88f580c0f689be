#include "tcp/relay.h"

#include "console/console.h"
#include "net/address.h"
#include "net/failure.h"
#include "runtime/detached_task.h"
#include "supervision/live_counts.h"
#include "tcp/dial.h"
#include "tcp/socket_options.h"
#include "tcp/stream_copy.h"

#include <cassert>
#include <utility>

namespace vantrel::tcp {

namespace {

// What the two copy tasks of one relay share, on the relay's loop. The
// count of running copies is the relay's wait group: the task that brings
// it to zero ends the relay.
struct Relay {
  runtime::EventLoop& loop;
  PlacedRelay placed;
  Connection clientConn;
  Connection serverConn;
  std::string clientAddr;
  std::shared_ptr<const net::HostPort> targetAddr;
  int running = 0;
  supervision::CountedRelay counted{loop.index()};

  void copyEnded() {
    if (--running > 0) return;
    console::out("连接 {} 结束\n", clientAddr);
    serverConn.socket.close();
    clientConn.socket.close();
    delete this;
  }
};

// One copy task's share of the relay; given up on every way out.
class RelayShare {
 public:
  explicit RelayShare(Relay* relay) : relay_(relay) {}
  RelayShare(RelayShare&& other) noexcept : relay_(std::exchange(other.relay_, nullptr)) {}
  RelayShare(const RelayShare&) = delete;
  RelayShare& operator=(const RelayShare&) = delete;
  RelayShare& operator=(RelayShare&&) = delete;
  ~RelayShare() {
    if (relay_ != nullptr) relay_->copyEnded();
  }
  Relay* operator->() const { return relay_; }

 private:
  Relay* relay_;
};

net::Failure copyFailure(std::string_view op, const Connection& conn, int error) {
  const auto local = localEndpoint(conn.socket.fd());
  return net::Failure::socket(op, "tcp", net::SocketAddress{local.address(), local.port()},
                              net::SocketAddress{conn.peer.address(), conn.peer.port()}, "",
                              std::error_code(error, std::system_category()));
}

// Copies source to destination until end of stream or a failure, then
// half-closes the destination, after a failure too. A copy that spent its
// budget waits for its next turn of the loop, behind the other relays.
runtime::DetachedTask copyTask(RelayShare relay, Connection& source, Connection& destination,
                               const char* arrow) {
  runtime::EventLoop& loop = relay->loop;
  StreamCopier copier;
  // Where the copy failed, kept small: the frame lives as long as the relay.
  const Connection* failedOn = nullptr;
  const char* failedOp = nullptr;
  int error = 0;
  for (;;) {
    loop.assertInLoop();
    const auto stop =
        copier.run(source.socket.fd(), destination.socket.fd(), loop.pipes(), loop.copyBuffer());
    if (stop == StreamCopier::Stop::budgetSpent) {
      co_await runtime::nextTurn(loop);
      continue;
    }
    if (stop == StreamCopier::Stop::needRead || stop == StreamCopier::Stop::needWrite) {
      // One wait in the loop, so the frame holds one awaiter.
      const bool reading = stop == StreamCopier::Stop::needRead;
      Connection& waitOn = reading ? source : destination;
      const auto ec = co_await runtime::readiness(
          waitOn.socket.registration(),
          reading ? runtime::Direction::read : runtime::Direction::write,
          reading && copier.readMayFindMore());
      if (!ec) continue;
      failedOn = &waitOn, failedOp = reading ? "read" : "write", error = ec.value();
    } else if (stop == StreamCopier::Stop::readFailed) {
      failedOn = &source, failedOp = "read", error = copier.error();
    } else if (stop == StreamCopier::Stop::writeFailed) {
      failedOn = &destination, failedOp = "write", error = copier.error();
    }
    break;
  }
  if (failedOn != nullptr)
    console::out("数据转发 {} {} {} 失败: {}\n", relay->clientAddr, arrow, relay->targetAddr->text,
                 copyFailure(failedOp, *failedOn, error));
  closeWrite(destination.socket);
}

void copyToTarget(Relay* relay) {
  copyTask(RelayShare(relay), relay->clientConn, relay->serverConn, "->");
}

void copyToClient(Relay* relay) {
  copyTask(RelayShare(relay), relay->serverConn, relay->clientConn, "<-");
}

}  // namespace

asio::awaitable<void> HandleTcpConnection(runtime::EventLoop& loop, PlacedRelay placed,
                                          Connection clientConn,
                                          std::shared_ptr<const net::HostPort> targetAddr) {
  loop.assertInLoop();
  assert(placed.held());
  applyConnectionDefaults(clientConn.socket.fd());

  auto dialed = co_await dialTcp(loop, *targetAddr);
  if (!dialed) {
    console::out("无法连接到 {}: {}\n", targetAddr->text, dialed.failure());
    co_return;  // clientConn closes unread, and placed lowers the count
  }

  auto* relay = new Relay{loop,
                          std::move(placed),
                          std::move(clientConn),
                          Connection{std::move(dialed.value()), {}},
                          {},
                          std::move(targetAddr),
                          2};
  relay->serverConn.peer = remoteEndpoint(relay->serverConn.socket.fd());
  setKeepAlive(relay->clientConn.socket);
  setKeepAlive(relay->serverConn.socket);
  relay->clientAddr = net::renderAddress(relay->clientConn.peer);
  console::out("连接 {} -> {}\n", relay->clientAddr, relay->targetAddr->text);

  // The copy tasks own the relay from here; this frame ends now, so an
  // idle relay costs only the two tasks and its sockets.
  copyToTarget(relay);
  copyToClient(relay);
}

}  // namespace vantrel::tcp
