#pragma once
// Sockets a service manager opened for this process and handed in as
// descriptors 3, 4, ... (LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, as
// sd_listen_fds(3) describes them). While the manager holds them across a
// restart, connections wait in the backlog and datagrams in the socket
// buffer instead of being refused.

#include "sys/unique_fd.h"

#include <sys/socket.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace vantrel::sys {

// What the variables hand in: count descriptors from 3 on. nullopt when they
// are not for this process (LISTEN_PID names another, or is no number) or
// make no sense (LISTEN_FDS missing, no decimal number, zero, or above
// kMaxInheritedSockets); the descriptors are then left alone.
inline constexpr int kFirstInheritedFd = 3;
// A socket unit lists its sockets one by one; a count beyond this is a
// garbled variable, not a unit, and would have us probe descriptors that
// were never passed. Refused whole.
inline constexpr size_t kMaxInheritedSockets = 4096;
std::optional<size_t> inheritedCount(const char* listenPid, const char* listenFds, long ownPid);

// A socket that a forwarder may take in place of one it would bind.
struct InheritedSocket {
  UniqueFd fd;
  int type = 0;  // SOCK_STREAM (listening TCP) or SOCK_DGRAM (UDP)
  sockaddr_storage bound{};
  socklen_t boundLength = 0;
};

// The checks a descriptor must pass to be served: an IPv4 or IPv6 socket,
// TCP and listening or UDP and not connected, bound to a port, and, bound to
// the unspecified IPv6 address, serving IPv4 as well (IPv6-only off), as a
// socket this process binds itself would. The result owns fd; nullopt, and
// fd left open, for anything else.
std::optional<InheritedSocket> inspectSocket(int fd);

// The handed-in sockets of the process. Each is taken by at most one
// forwarder; what none took is closed by closeUnclaimed.
class InheritedSockets {
 public:
  InheritedSockets() = default;
  InheritedSockets(const InheritedSockets&) = delete;
  InheritedSockets& operator=(const InheritedSockets&) = delete;

  void add(InheritedSocket socket);
  // The socket of that type bound to exactly that address, made
  // non-blocking; an invalid descriptor when there is none (left).
  UniqueFd take(int type, const sockaddr* address, socklen_t length);
  // Closes every socket still there; later takes find nothing.
  void closeUnclaimed();
  size_t size();

 private:
  // Guards sockets_: forwarders start on every loop at once and each takes
  // its socket out of the one list. Held for a search of a few entries,
  // only at start and at the first status tick.
  std::mutex mutex_;
  std::vector<InheritedSocket> sockets_;
};

// Reads the variables and removes all three from the environment, whatever
// they held, so that neither a relaunched instance nor any other child sees
// them. Every descriptor they name that passes inspectSocket is kept, close
// on exec; any other one of them is closed. Only while the process has one
// thread: the environment is not safe to change beside other threads.
void adoptInheritedSockets();

// The process's sockets as adoptInheritedSockets left them.
UniqueFd takeInheritedSocket(int type, const sockaddr* address, socklen_t length);
void closeUnclaimedInheritedSockets();

}  // namespace vantrel::sys
