#include "tcp/relay.h"

#include "console/console.h"
#include "net/address.h"
#include "runtime/spawn.h"
#include "tcp/dial.h"
#include "tcp/socket_options.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vantrel::tcp {

namespace {

using asio::experimental::as_tuple;

// What the two copy tasks of one relay share. It lives in the relay's frame,
// which waits for both tasks before it ends.
struct Relay {
  Connection& clientConn;
  Connection& serverConn;
  std::string clientAddr;
  const std::string& targetAddr;
  // cpWG: the copy tasks still running, and the relay's wait for zero. All
  // of a relay runs on one loop, so a plain counter serves.
  int running = 0;
  asio::steady_timer copiesEnded;
};

asio::awaitable<void> copyToTarget(Relay& relay) {
  if (auto failure = co_await copyStream(relay.clientConn, relay.serverConn))
    console::out("数据转发 {} -> {} 失败: {}\n", relay.clientAddr, relay.targetAddr, *failure);
  closeWrite(relay.serverConn.socket);
}

asio::awaitable<void> copyToClient(Relay& relay) {
  if (auto failure = co_await copyStream(relay.serverConn, relay.clientConn))
    console::out("数据转发 {} <- {} 失败: {}\n", relay.clientAddr, relay.targetAddr, *failure);
  closeWrite(relay.clientConn.socket);
}

void startCopy(Relay& relay, asio::awaitable<void> task) {
  asio::co_spawn(relay.copiesEnded.get_executor(), std::move(task),
                 [&relay](std::exception_ptr error) {
                   if (error) runtime::reportEscapedException(error);
                   if (--relay.running == 0) relay.copiesEnded.cancel();
                 });
}

}  // namespace

asio::awaitable<void> HandleTcpConnection(Connection clientConn, std::string targetAddr) {
  applyConnectionDefaults(clientConn.socket.native_handle());
  std::error_code ignored;
  clientConn.socket.native_non_blocking(true, ignored);

  auto dialed = co_await dialTcp(targetAddr);
  if (!dialed) {
    console::out("无法连接到 {}: {}\n", targetAddr, dialed.failure());
    co_return;  // clientConn closes unread
  }
  Connection serverConn{std::move(dialed.value()), {}};
  serverConn.peer = serverConn.socket.remote_endpoint(ignored);
  serverConn.socket.native_non_blocking(true, ignored);

  setKeepAlive(clientConn.socket);
  setKeepAlive(serverConn.socket);

  // g++ 12 mishandles co_await inside a braced initialiser: keep it outside.
  const auto executor = co_await asio::this_coro::executor;
  Relay relay{clientConn, serverConn, net::renderAddress(clientConn.peer), targetAddr, 2,
              asio::steady_timer(executor, asio::steady_timer::time_point::max())};
  console::out("连接 {} -> {}\n", relay.clientAddr, targetAddr);

  startCopy(relay, copyToTarget(relay));
  startCopy(relay, copyToClient(relay));
  while (relay.running > 0)
    co_await relay.copiesEnded.async_wait(as_tuple(asio::use_awaitable));

  console::out("连接 {} 结束\n", relay.clientAddr);
  serverConn.socket.close(ignored);
  clientConn.socket.close(ignored);
}

}  // namespace vantrel::tcp
