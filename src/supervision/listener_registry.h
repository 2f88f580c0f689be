#pragma once
// The registry of open TCP listeners that the shutdown closes. The registry
// and the forwarder share each listener, so that whichever of them is done
// with it first leaves the other a live object.

#include "net/failure.h"

#include <memory>
#include <system_error>
#include <vector>

namespace vantrel::supervision {

// What the shutdown needs of a listener.
class RegisteredListener {
 public:
  virtual ~RegisteredListener() = default;
  virtual bool isOpen() const = 0;
  // The address as bound, also once closed.
  virtual net::SocketAddress boundAddress() const = 0;
  // Stops every loop's accepting on it, then closes it. From a thread that
  // runs no loop: it waits for the loops.
  virtual std::error_code close() = 0;
};

using SharedListener = std::shared_ptr<RegisteredListener>;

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

}  // namespace vantrel::supervision
