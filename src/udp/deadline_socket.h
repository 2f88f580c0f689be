#pragma once
// A UDP socket with a read deadline and a write deadline. A deadline is an
// absolute point in time and a setting of the socket, not of one call: it
// governs every operation pending in its direction, whichever task set it,
// and the latest setting wins. Moving it later lets pending operations go
// on waiting; once it has passed they fail with "i/o timeout", and after
// close() with "use of closed network connection".
//
// Bound to one event loop: every member is called on the loop that owns the
// socket. The owner keeps the object alive while operations are pending.

#include "net/failure.h"
#include "runtime/event_loop.h"
#include "sys/unique_fd.h"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace vantrel::udp {

namespace detail {
struct DeadlineSocketCore;
}

using Clock = std::chrono::steady_clock;

// No deadline: operations wait as long as it takes.
inline constexpr Clock::time_point noDeadline = Clock::time_point::max();

class DeadlineSocket {
 public:
  // Takes over a non-blocking socket that is already bound or connected.
  // Its addresses are noted now, since a closed socket can no longer name
  // them and the failures of its operations still do. shared: other
  // descriptors of the same socket exist (dups on other loops). The loop
  // watches the descriptor only from the first operation that has to wait:
  // every readiness of a watched descriptor wakes its loop, so a copy of a
  // socket that other loops receive on, and that this loop only sends on,
  // stays out of the loop's epoll set until a send finds no room.
  DeadlineSocket(runtime::EventLoop& loop, sys::UniqueFd fd, bool shared = false);
  // The same for a dup of a socket bound to local.
  DeadlineSocket(runtime::EventLoop& loop, sys::UniqueFd fd, const asio::ip::udp::endpoint& local);
  ~DeadlineSocket();
  DeadlineSocket(const DeadlineSocket&) = delete;
  DeadlineSocket& operator=(const DeadlineSocket&) = delete;

  void setReadDeadline(Clock::time_point deadline);
  void setWriteDeadline(Clock::time_point deadline);

  // One datagram and its sender; a longer datagram is cut to the buffer.
  asio::awaitable<net::Result<size_t>> receiveFrom(std::span<std::byte> buffer,
                                                   asio::ip::udp::endpoint& sender);
  // One datagram from the connected peer.
  asio::awaitable<net::Result<size_t>> receive(std::span<std::byte> buffer);
  // Waits until a datagram is queued on the socket, without taking it:
  // for a reader that takes a datagram only once someone asks for it.
  // Fails as receive() does, at the read deadline or once closed.
  asio::awaitable<net::Result<size_t>> waitQueued();
  // Waits until nudge() is called on the loop, or the socket closes; a
  // nudge given while nobody waits ends the next wait at once. For a reader
  // that has nothing to do until another thread hands it work.
  asio::awaitable<void> nudged();
  void nudge();
  // One datagram to the connected peer.
  asio::awaitable<net::Result<size_t>> send(std::span<const std::byte> data);
  // One datagram to the connected peer if the socket has room for it now,
  // else the failure that says why not; never waits, whatever the deadline.
  net::Result<size_t> trySend(std::span<const std::byte> data);
  // One datagram to the given address if the socket has room for it now.
  net::Result<size_t> trySendTo(std::span<const std::byte> data,
                                const asio::ip::udp::endpoint& destination);
  // One datagram to the given address.
  asio::awaitable<net::Result<size_t>> sendTo(std::span<const std::byte> data,
                                              const asio::ip::udp::endpoint& destination);

  // Ends every pending operation at once; a second close does nothing.
  void close();
  bool isOpen() const;

  const asio::ip::udp::endpoint& localAddress() const;
  // The connected peer, for a connected socket.
  const std::optional<asio::ip::udp::endpoint>& remoteAddress() const;
  int nativeHandle() const;

 private:
  std::shared_ptr<detail::DeadlineSocketCore> core_;
};

}  // namespace vantrel::udp
