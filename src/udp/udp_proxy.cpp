#include "udp/udp_proxy.h"

#include "runtime/process_state.h"

namespace vantrel::udp {

asio::awaitable<void> StartUdpProxy(runtime::ShutdownToken ctx, std::string listenAddr,
                                    std::string targetAddr) {
  runtime::WaitGroupRelease release(runtime::udp_wg);
  (void)ctx;
  (void)listenAddr;
  (void)targetAddr;
  co_return;
}

}  // namespace vantrel::udp
