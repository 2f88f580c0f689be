#include "udp/deadline_socket.h"

#include "runtime/async_op.h"
#include "runtime/registration.h"
#include "runtime/timer.h"

#include <sys/socket.h>
#include <unistd.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <string_view>
#include <tuple>
#include <utility>

namespace vantrel::udp {

namespace {

using asio::experimental::as_tuple;
using asio::ip::udp;

enum class Direction { read, write };

std::optional<net::SocketAddress> named(const std::optional<udp::endpoint>& endpoint) {
  if (!endpoint) return std::nullopt;
  return net::SocketAddress{endpoint->address(), endpoint->port()};
}

}  // namespace

namespace detail {

struct DeadlineSocketCore {
  DeadlineSocketCore(runtime::EventLoop& loop_, sys::UniqueFd fd, bool shared,
                     std::optional<DeadlineSocket::Addresses> known = std::nullopt)
      : loop(loop_),
        registration(
            loop_, std::move(fd),
            shared ? runtime::Registration::Mode::shared : runtime::Registration::Mode::own,
            runtime::Registration::Writes::onDemand),
        readSide(loop_),
        writeSide(loop_) {
    if (known) {
      local = known->local;
      remote = known->remote;
      return;
    }
    socklen_t length = static_cast<socklen_t>(local.capacity());
    if (::getsockname(registration.fd(), local.data(), &length) == 0) local.resize(length);
    udp::endpoint peer;
    length = static_cast<socklen_t>(peer.capacity());
    if (::getpeername(registration.fd(), peer.data(), &length) == 0) {
      peer.resize(length);
      remote = peer;
    }
  }

  bool isOpen() const { return registration.isOpen(); }
  int fd() const { return registration.fd(); }

  DeadlineSide& side(Direction direction) {
    return direction == Direction::read ? readSide : writeSide;
  }

  void close() {
    registration.close();  // every pending wait ends with operation_aborted
    readSide.stop();
    writeSide.stop();
    if (nudge) nudge->cancel();
  }

  net::Failure failure(std::string_view op, const std::optional<udp::endpoint>& peer,
                       std::string_view syscall, std::error_code cause) const {
    return net::Failure::socket(op, "udp", named(local), named(peer), syscall, cause);
  }

  runtime::EventLoop& loop;
  // In the loop's set only from the first operation that has to wait, and
  // for room to write only from the first send that has to: the receive
  // threads send a client's datagrams on it, and each one sent would
  // otherwise wake the loop that reads its replies.
  runtime::Registration registration;
  udp::endpoint local;
  std::optional<udp::endpoint> remote;
  DeadlineSide readSide;
  DeadlineSide writeSide;
  // For nudged(): made by the first wait, cancelled by nudge() and close().
  std::optional<runtime::Timer> nudge;
  bool nudgeGiven = false;
};

}  // namespace detail

namespace {

// What an operation does besides waiting: its words in a failure and the
// one non-blocking system call it tries.
struct Transfer {
  Direction direction;
  std::string_view op;
  std::string_view syscall;
  std::optional<udp::endpoint> peer;  // the address a failure names
};

// Tries the system call, and while the socket is not ready waits for it,
// until the call succeeds, fails, the deadline passes or the socket closes.
// The frame holds the core, so a socket dropped by its owner while this
// waits still ends this operation cleanly.
template <typename Attempt>
asio::awaitable<net::Result<size_t>> transfer(std::shared_ptr<detail::DeadlineSocketCore> core,
                                              Transfer what, Attempt attempt) {
  DeadlineSide& side = core->side(what.direction);
  const auto waitFor =
      what.direction == Direction::read ? runtime::Direction::read : runtime::Direction::write;
  for (;;) {
    if (!core->isOpen()) co_return core->failure(what.op, what.peer, "", net::NetErrc::closed);
    if (side.passed()) co_return core->failure(what.op, what.peer, "", net::NetErrc::timeout);

    const ssize_t n = attempt(core->fd());
    if (n >= 0) co_return static_cast<size_t>(n);
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK)
      co_return core->failure(what.op, what.peer, what.syscall, {error, std::system_category()});

    PendingOp pending;
    side.enter(&pending, core);
    auto [ec] = co_await runtime::asyncWait(
        core->registration, waitFor,
        asio::bind_cancellation_slot(pending.signal.slot(), as_tuple(asio::use_awaitable)));
    side.leave(&pending);
    if (ec && ec != asio::error::operation_aborted && core->isOpen())
      co_return core->failure(what.op, what.peer, "epoll_ctl", ec);
    // Aborted: the deadline passed or moved, or the socket closed; the top
    // of the loop tells which.
  }
}

}  // namespace

DeadlineSocket::DeadlineSocket(runtime::EventLoop& loop, sys::UniqueFd fd, bool shared)
    : core_(std::make_shared<detail::DeadlineSocketCore>(loop, std::move(fd), shared)) {}

DeadlineSocket::DeadlineSocket(runtime::EventLoop& loop, sys::UniqueFd fd, Addresses known)
    : core_(std::make_shared<detail::DeadlineSocketCore>(loop, std::move(fd), false,
                                                         std::move(known))) {}

DeadlineSocket::~DeadlineSocket() {
  core_->close();
}

void DeadlineSocket::setReadDeadline(Clock::time_point deadline) {
  core_->readSide.set(deadline);
}

void DeadlineSocket::setWriteDeadline(Clock::time_point deadline) {
  core_->writeSide.set(deadline);
}

asio::awaitable<net::Result<size_t>> DeadlineSocket::receive(std::span<std::byte> buffer) {
  return transfer(core_, {Direction::read, "read", "recv", core_->remote}, [buffer](int fd) {
    return ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  });
}

namespace {

// Looks (a zero-length peek takes nothing and succeeds once a datagram is
// there), and after a look that found nothing waits for one event: the
// event itself says that something came, so the wake costs no second look.
// look false: the socket is not in the loop's set yet, and nothing was ever
// read from it, so nothing can have been reported and missed.
asio::awaitable<net::Result<bool>> queued(std::shared_ptr<detail::DeadlineSocketCore> core,
                                          bool look) {
  DeadlineSide& side = core->readSide;
  for (;;) {
    if (!core->isOpen()) co_return core->failure("read", core->remote, "", net::NetErrc::closed);
    if (side.passed()) co_return core->failure("read", core->remote, "", net::NetErrc::timeout);
    if (look) {
      std::byte none{};
      const ssize_t n = ::recv(core->fd(), &none, 0, MSG_DONTWAIT | MSG_PEEK);
      if (n >= 0) co_return true;
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK)
        co_return core->failure("read", core->remote, "recv", {error, std::system_category()});
    }
    PendingOp pending;
    side.enter(&pending, core);
    // Without a look the readiness the loop remembers stands: an event
    // taken before this wait still ends it.
    auto token = asio::bind_cancellation_slot(pending.signal.slot(), as_tuple(asio::use_awaitable));
    auto [ec] =
        co_await runtime::asyncWait(core->registration, runtime::Direction::read, token, !look);
    side.leave(&pending);
    if (!ec) co_return false;
    if (ec != asio::error::operation_aborted && core->isOpen())
      co_return core->failure("read", core->remote, "epoll_ctl", ec);
    // Aborted: the deadline passed or moved, or the socket closed; an
    // arrival meanwhile may have been taken by the loop, so look again.
    look = true;
  }
}

}  // namespace

asio::awaitable<net::Result<bool>> DeadlineSocket::waitQueued() {
  return queued(core_, true);
}

asio::awaitable<net::Result<bool>> DeadlineSocket::waitFirstArrival() {
  return queued(core_, false);
}

asio::awaitable<void> DeadlineSocket::nudged() {
  const std::shared_ptr<detail::DeadlineSocketCore> core = core_;
  if (!core->nudge) core->nudge.emplace(core->loop);
  if (!core->nudgeGiven && core->isOpen())
    co_await core->nudge->async_wait(as_tuple(asio::use_awaitable));
  core->nudgeGiven = false;
}

void DeadlineSocket::nudge() {
  core_->nudgeGiven = true;
  if (core_->nudge) core_->nudge->cancel();
}

asio::awaitable<net::Result<size_t>> DeadlineSocket::send(std::span<const std::byte> data) {
  return transfer(core_, {Direction::write, "write", "send", core_->remote}, [data](int fd) {
    return ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  });
}

asio::awaitable<net::Result<size_t>> DeadlineSocket::sendTo(std::span<const std::byte> data,
                                                            const udp::endpoint& destination) {
  return transfer(core_, {Direction::write, "write", "sendto", destination},
                  [data, destination](int fd) {
                    return ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                    destination.data(), static_cast<socklen_t>(destination.size()));
                  });
}

void DeadlineSocket::close() {
  core_->close();
}

bool DeadlineSocket::isOpen() const {
  return core_->isOpen();
}

const udp::endpoint& DeadlineSocket::localAddress() const {
  return core_->local;
}

const std::optional<udp::endpoint>& DeadlineSocket::remoteAddress() const {
  return core_->remote;
}

int DeadlineSocket::nativeHandle() const {
  return core_->fd();
}

runtime::EventLoop& DeadlineSocket::loop() const {
  return core_->loop;
}

}  // namespace vantrel::udp
