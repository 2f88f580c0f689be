#include "supervision/wait_for_exit.h"

#include "console/console.h"
#include "net/address.h"
#include "net/failure.h"
#include "supervision/process_state.h"
#include "supervision/service_status.h"
#include "sys/exit_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace vantrel::supervision {

namespace {

void neverRuns(int) {}

// Blocked on this thread, as on the loops' threads from their start:
// from here on the kernel keeps one pending SIGINT and one pending SIGTERM
// for the wait below to take, and a later one of the same kind is merged
// into the one already pending, never delivered. The handler never runs,
// since no thread takes the signals; it makes them caught for whoever
// looks (a SIGINT inherited as ignored, too), which is what they are.
void catchExitSignals() {
  const sigset_t set = sys::exitSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action {};
  action.sa_handler = &neverRuns;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Only the first signal is ever taken.
void waitForExitSignal() {
  const sigset_t set = sys::exitSignals();
  while (::sigwaitinfo(&set, nullptr) < 0 && errno == EINTR) {
  }
}

void closeListeners() {
  std::vector<supervision::SharedListener> listeners;
  {
    std::lock_guard lock(supervision::tcp_listenMux);
    listeners = supervision::tcp_listeners.takeForShutdown();
  }
  for (auto& listener : listeners) {
    const std::error_code ec = listener->close();
    if (!ec) continue;
    const net::SocketAddress local = listener->boundAddress();
    console::out("关闭 TCP 监听器 {} 失败: {}\n", net::renderAddress(local.address, local.port),
                 net::Failure::socket("close", "tcp", local, std::nullopt, "", ec));
  }
}

}  // namespace

[[noreturn]] void WaitForExit(supervision::ShutdownCancel cancel) {
  // From here on SIGINT and SIGTERM no longer end the process by themselves.
  catchExitSignals();
  supervision::signalWaitArmed();
  waitForExitSignal();
  console::out("\n收到终止信号，准备关闭代理服务器...\n");
  supervision::shutdownBegun();

  closeListeners();
  cancel();
  supervision::tcp_wg.waitBlocking();
  supervision::udp_wg.waitBlocking();
  console::out("所有代理已安全退出\n");
  // Relays and exchanges still run on the loops; static destructors must
  // not run under them. The lines still queued go out first.
  console::flush();
  ::_exit(0);
}

}  // namespace vantrel::supervision
