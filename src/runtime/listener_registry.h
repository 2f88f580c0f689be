#pragma once
// The registry of open TCP listeners that the shutdown closes. The registry
// and the forwarder share each listener, so that whichever of them is done
// with it first leaves the other a live object; each listener belongs to one
// event loop and is closed there.

#include <asio/ip/tcp.hpp>

#include <memory>
#include <vector>

namespace vantrel::runtime {

using SharedListener = std::shared_ptr<asio::ip::tcp::acceptor>;

class ListenerRegistry {
 public:
  // Appends the listener, unless the shutdown has already taken the list:
  // then false, and the caller closes its listener itself so that its
  // forwarder still ends. Call with tcp_listenMux held.
  bool add(SharedListener listener);

  // The listeners in registration order, taken once by the shutdown; later
  // registrations are refused. Call with tcp_listenMux held.
  std::vector<SharedListener> takeForShutdown();

 private:
  std::vector<SharedListener> listeners_;
  bool taken_ = false;
};

}  // namespace vantrel::runtime
