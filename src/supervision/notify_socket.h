#pragma once
// The service manager's notification socket: the datagram protocol of
// sd_notify(3), spoken without libsystemd.

#include "sys/unique_fd.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string_view>

namespace vantrel::supervision {

// Where NOTIFY_SOCKET says the notifications go.
struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// An absolute path, or "@" and a name in the abstract namespace. Anything
// else (empty, relative, a lone "/" or "@", too long for sun_path, or a
// kind of socket this system does not speak, such as "vsock:") names no
// socket we can send to.
std::optional<NotifyAddress> notifyAddress(std::string_view name);

// How a message goes when the manager's socket is full: the transitions
// (READY=1, STOPPING=1) wait their turn, a status that the next one
// replaces is dropped instead.
enum class Delivery { wait, dropWhenFull };

// Sends state messages ("READY=1", "STATUS=...", newline-separated
// assignments) to the manager, one datagram each. Without a usable address
// it is idle and every send does nothing. No failure reaches the console:
// the process serves as well without a manager listening, and the console
// is for the forwarders' lines alone. Never on an event loop: a send may
// wait for the manager.
class NotifySocket {
 public:
  NotifySocket() = default;
  explicit NotifySocket(std::string_view name);

  // As NOTIFY_SOCKET names it; idle when the variable is unset.
  static NotifySocket fromEnvironment();

  bool active() const { return fd_.valid(); }
  // Whether the message went out (an idle socket sends nothing).
  bool send(std::string_view message, Delivery delivery = Delivery::wait) const;

 private:
  NotifyAddress to_;
  // Opened once, at start: at shutdown the process may be out of
  // descriptors, and STOPPING=1 must still go out.
  sys::UniqueFd fd_;
};

}  // namespace vantrel::supervision
