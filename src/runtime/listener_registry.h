#pragma once
// The registry of open TCP listeners that the shutdown closes. Each listener
// belongs to one event loop and is closed there.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <mutex>
#include <vector>

namespace vantrel::runtime {

struct RegisteredListener {
  asio::any_io_executor executor;  // the loop that owns the listener
  asio::ip::tcp::acceptor* listener;
};

class ListenerRegistry {
 public:
  // Appends the listener, unless the shutdown has already taken the list:
  // then false, and the caller closes its listener itself so that its
  // forwarder still ends. Call with tcp_listenMux held.
  bool add(RegisteredListener listener);

  // The listeners in registration order, taken once by the shutdown; later
  // registrations are refused. Call with tcp_listenMux held.
  std::vector<RegisteredListener> takeForShutdown();

 private:
  std::vector<RegisteredListener> listeners_;
  bool taken_ = false;
};

}  // namespace vantrel::runtime
