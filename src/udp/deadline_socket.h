#pragma once
// A UDP socket with a read deadline and a write deadline (each a
// DeadlineSide): a deadline governs every operation pending in its
// direction, whichever task set it. Moving it later lets pending operations
// go on waiting; once it has passed they fail with "i/o timeout", and after
// close() with "use of closed network connection".
//
// Bound to one event loop: every member is called on the loop that owns the
// socket, but for its descriptor, addresses and loop, which threads that
// send on it without waiting read while it is open. The owner keeps the
// object alive while operations are pending.

#include "net/failure.h"
#include "runtime/event_loop.h"
#include "sys/unique_fd.h"
#include "udp/deadline_side.h"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

namespace vantrel::udp {

namespace detail {
struct DeadlineSocketCore;
}

class DeadlineSocket {
 public:
  // Takes over a non-blocking socket that is already bound or connected.
  // Its addresses are noted now, since a closed socket can no longer name
  // them and the failures of its operations still do. shared: another
  // descriptor of the same socket exists (handed in by the service
  // manager). The loop watches the descriptor only from the first
  // operation that has to wait: every readiness of a watched descriptor
  // wakes its loop, so a bound socket that threads receive on and that this
  // loop only sends on stays out of the loop's epoll set until a send finds
  // no room.
  DeadlineSocket(runtime::EventLoop& loop, sys::UniqueFd fd, bool shared = false);
  // The same for a socket of this process whose addresses its opener has
  // just learnt: a new client's socket costs no system call to name them.
  struct Addresses {
    asio::ip::udp::endpoint local;
    std::optional<asio::ip::udp::endpoint> remote;
  };
  DeadlineSocket(runtime::EventLoop& loop, sys::UniqueFd fd, Addresses known);
  ~DeadlineSocket();
  DeadlineSocket(const DeadlineSocket&) = delete;
  DeadlineSocket& operator=(const DeadlineSocket&) = delete;

  void setReadDeadline(Clock::time_point deadline);
  void setWriteDeadline(Clock::time_point deadline);

  // One datagram from the connected peer; a longer one is cut to the
  // buffer.
  asio::awaitable<net::Result<size_t>> receive(std::span<std::byte> buffer);
  // Waits until a datagram is queued on the socket, without taking it:
  // for a reader that takes a datagram only once someone asks for it.
  // Fails as receive() does, at the read deadline or once closed. True
  // when a look found the datagram (or the failure) there; false when the
  // look found nothing and the socket has reported an arrival since,
  // which the caller's next read takes without another look.
  asio::awaitable<net::Result<bool>> waitQueued();
  // Waits for the socket's next arrival without a look first: for a socket
  // that is new to the loop, on which nothing was read yet.
  asio::awaitable<net::Result<bool>> waitFirstArrival();
  // Waits until nudge() is called on the loop, or the socket closes; a
  // nudge given while nobody waits ends the next wait at once. For a reader
  // that has nothing to do until another thread hands it work.
  asio::awaitable<void> nudged();
  void nudge();
  // One datagram to the connected peer.
  asio::awaitable<net::Result<size_t>> send(std::span<const std::byte> data);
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
  runtime::EventLoop& loop() const;

 private:
  std::shared_ptr<detail::DeadlineSocketCore> core_;
};

}  // namespace vantrel::udp
