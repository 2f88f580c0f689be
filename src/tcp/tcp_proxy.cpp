#include "tcp/tcp_proxy.h"

#include "runtime/process_state.h"

namespace vantrel::tcp {

asio::awaitable<void> StartTcpProxy(std::string listenAddr, std::string targetAddr) {
  runtime::WaitGroupRelease release(runtime::tcp_wg);
  (void)listenAddr;
  (void)targetAddr;
  co_return;
}

}  // namespace vantrel::tcp
