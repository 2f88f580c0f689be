#include "tcp/wait_for_exit.h"

#include "console/console.h"
#include "net/address.h"
#include "net/failure.h"
#include "runtime/process_state.h"
#include "runtime/readiness.h"
#include "runtime/spawn.h"

#include <poll.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>
#include <optional>

namespace vantrel::tcp {

namespace {

using asio::experimental::as_tuple;

struct CloseOutcome {
  asio::ip::tcp::endpoint local;  // as bound
  std::optional<net::Failure> failure;
};

// Runs on the listener's own loop, the only one that touches it.
asio::awaitable<CloseOutcome> closeListener(runtime::SharedListener listener) {
  CloseOutcome out;
  std::error_code ec;
  out.local = listener->local_endpoint(ec);
  listener->close(ec);
  if (ec)
    out.failure = net::Failure::socket("close", "tcp",
                                       net::SocketAddress{out.local.address(), out.local.port()},
                                       std::nullopt, "", ec);
  co_return out;
}

asio::awaitable<void> shutdownSequence(asio::signal_set& sigChan, runtime::ShutdownCancel cancel) {
  // Only the first signal is ever taken; later ones find nobody waiting.
  co_await sigChan.async_wait(as_tuple(asio::use_awaitable));
  console::out("\n收到终止信号，准备关闭代理服务器...\n");
  runtime::shutdownBegun();

  std::vector<runtime::SharedListener> listeners;
  {
    std::lock_guard lock(runtime::tcp_listenMux);
    listeners = runtime::tcp_listeners.takeForShutdown();
  }
  for (auto& listener : listeners) {
    const auto executor = listener->get_executor();
    auto outcome =
        co_await asio::co_spawn(executor, closeListener(std::move(listener)), asio::use_awaitable);
    if (outcome.failure)
      console::out("关闭 TCP 监听器 {} 失败: {}\n", net::renderAddress(outcome.local),
                   *outcome.failure);
  }

  cancel();
  co_await runtime::tcp_wg.wait();
  co_await runtime::udp_wg.wait();
  console::out("所有代理已安全退出\n");
  // Relays and exchanges still run on the other loops; static destructors
  // must not run under them.
  ::_exit(0);
}

}  // namespace

[[noreturn]] void WaitForExit(runtime::ShutdownCancel cancel) {
  asio::io_context mainLoop(1);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer sets up a thread's signal state lazily, on the thread's
  // first blocking call, and a signal that arrives while it does so is
  // lost. Have it set up now, while SIGINT and SIGTERM still end the
  // process by themselves.
  ::poll(nullptr, 0, 0);
#endif
  // From here on SIGINT and SIGTERM no longer end the process by themselves.
  // The set stays alive until the process ends.
  asio::signal_set sigChan(mainLoop, SIGINT, SIGTERM);
  runtime::signalWaitArmed();
  runtime::spawnTask(mainLoop.get_executor(), shutdownSequence(sigChan, std::move(cancel)));
  mainLoop.run();
  ::_exit(0);
}

}  // namespace vantrel::tcp
