#include "udp/deadline_socket.h"

#include "runtime/async_op.h"
#include "runtime/registration.h"
#include "runtime/timer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace vantrel::udp {

namespace {

using asio::experimental::as_tuple;
using asio::ip::udp;

enum class Direction { read, write };

// An operation waiting for its socket to become ready. The deadline of its
// direction ends the wait through the operation's own signal.
struct PendingOp {
  asio::cancellation_signal signal;
  PendingOp* prev = nullptr;
  PendingOp* next = nullptr;
};

// The deadline of one direction and the operations it governs. The timer
// runs only while something is pending and a deadline is set; it is armed
// for the earliest deadline it has been asked for, and when it fires for a
// deadline that has since moved later it is armed again.
struct DeadlineSide {
  explicit DeadlineSide(runtime::EventLoop& loop) : timer(loop) {}

  bool passed() const { return deadline != noDeadline && Clock::now() >= deadline; }

  void link(PendingOp* op) {
    op->next = head;
    if (head != nullptr) head->prev = op;
    head = op;
  }

  void unlink(PendingOp* op) {
    if (op->prev != nullptr) op->prev->next = op->next;
    if (op->next != nullptr) op->next->prev = op->prev;
    if (head == op) head = op->next;
    op->prev = op->next = nullptr;
  }

  // Each emit only posts the end of that wait, so the list stays as it is
  // while it is walked.
  void cancelPending() {
    for (PendingOp* op = head; op != nullptr; op = op->next)
      op->signal.emit(asio::cancellation_type::all);
  }

  Clock::time_point deadline = noDeadline;
  runtime::Timer timer;
  std::optional<Clock::time_point> armedFor;  // while the timer waits
  uint64_t generation = 0;                    // tells a stale firing from the current one
  PendingOp* head = nullptr;
};

std::optional<net::SocketAddress> named(const std::optional<udp::endpoint>& endpoint) {
  if (!endpoint) return std::nullopt;
  return net::SocketAddress{endpoint->address(), endpoint->port()};
}

}  // namespace

namespace detail {

struct DeadlineSocketCore : std::enable_shared_from_this<DeadlineSocketCore> {
  DeadlineSocketCore(runtime::EventLoop& loop_, sys::UniqueFd fd, bool shared,
                     const std::optional<udp::endpoint>& bound)
      : loop(loop_),
        registration(
            loop_, std::move(fd),
            shared ? runtime::Registration::Mode::shared : runtime::Registration::Mode::own),
        readSide(loop_),
        writeSide(loop_) {
    if (bound) {
      local = *bound;
    } else {
      socklen_t length = static_cast<socklen_t>(local.capacity());
      if (::getsockname(registration.fd(), local.data(), &length) == 0) local.resize(length);
    }
    udp::endpoint peer;
    socklen_t length = static_cast<socklen_t>(peer.capacity());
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

  void setDeadline(Direction direction, Clock::time_point deadline) {
    DeadlineSide& s = side(direction);
    s.deadline = deadline;
    if (s.head == nullptr) return;  // the next operation looks at it when it starts
    if (s.passed()) {
      s.cancelPending();
      return;
    }
    armIfNeeded(direction);
  }

  void armIfNeeded(Direction direction) {
    DeadlineSide& s = side(direction);
    if (s.head == nullptr || s.deadline == noDeadline) return;
    if (s.armedFor && *s.armedFor <= s.deadline) return;  // fires early and re-arms
    s.armedFor = s.deadline;
    const uint64_t generation = ++s.generation;
    s.timer.expires_at(s.deadline);
    s.timer.async_wait([weak = weak_from_this(), direction, generation](std::error_code ec) {
      if (ec) return;  // replaced by a new arming, or the socket went
      if (auto core = weak.lock()) core->onTimer(direction, generation);
    });
  }

  void onTimer(Direction direction, uint64_t generation) {
    DeadlineSide& s = side(direction);
    if (generation != s.generation) return;
    s.armedFor.reset();
    if (s.passed())
      s.cancelPending();
    else
      armIfNeeded(direction);
  }

  void close() {
    registration.close();  // every pending wait ends with operation_aborted
    readSide.timer.cancel();
    writeSide.timer.cancel();
    if (nudge) nudge->cancel();
  }

  net::Failure failure(std::string_view op, const std::optional<udp::endpoint>& peer,
                       std::string_view syscall, std::error_code cause) const {
    return net::Failure::socket(op, "udp", named(local), named(peer), syscall, cause);
  }

  runtime::EventLoop& loop;
  // In the loop's set only from the first operation that has to wait:
  // every readiness of a watched descriptor wakes its loop, so a copy of a
  // socket that other loops receive on, and that this loop only sends on,
  // stays out of the set until a send finds no room.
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
    side.link(&pending);
    core->armIfNeeded(what.direction);
    auto [ec] = co_await runtime::asyncWait(
        core->registration, waitFor,
        asio::bind_cancellation_slot(pending.signal.slot(), as_tuple(asio::use_awaitable)));
    side.unlink(&pending);
    if (ec && ec != asio::error::operation_aborted && core->isOpen())
      co_return core->failure(what.op, what.peer, "epoll_ctl", ec);
    // Aborted: the deadline passed or moved, or the socket closed; the top
    // of the loop tells which.
  }
}

}  // namespace

DeadlineSocket::DeadlineSocket(runtime::EventLoop& loop, sys::UniqueFd fd, bool shared)
    : core_(std::make_shared<detail::DeadlineSocketCore>(loop, std::move(fd), shared,
                                                         std::nullopt)) {}

DeadlineSocket::DeadlineSocket(runtime::EventLoop& loop, sys::UniqueFd fd,
                               const udp::endpoint& local)
    : core_(std::make_shared<detail::DeadlineSocketCore>(loop, std::move(fd), true, local)) {}

DeadlineSocket::~DeadlineSocket() {
  core_->close();
}

void DeadlineSocket::setReadDeadline(Clock::time_point deadline) {
  core_->setDeadline(Direction::read, deadline);
}

void DeadlineSocket::setWriteDeadline(Clock::time_point deadline) {
  core_->setDeadline(Direction::write, deadline);
}

// Every receive waits for its turn of the loop, readiness remembered or
// not: the exchanges that the last datagrams started run first, so a client
// that keeps the socket full cannot make the receiver start exchanges
// without end while none of them runs. A receiver that finds others
// already waiting joins them without trying: they are woken one per event,
// and a read tried meanwhile would mostly find nothing.
asio::awaitable<net::Result<size_t>> DeadlineSocket::receiveFrom(std::span<std::byte> buffer,
                                                                 udp::endpoint& sender) {
  const std::shared_ptr<detail::DeadlineSocketCore> core = core_;
  DeadlineSide& side = core->readSide;
  runtime::Registration& registration = core->registration;
  bool foundNothing = false;  // the last read found nothing queued
  for (;;) {
    if (!core->isOpen()) co_return core->failure("read", std::nullopt, "", net::NetErrc::closed);
    if (side.passed()) co_return core->failure("read", std::nullopt, "", net::NetErrc::timeout);

    PendingOp pending;
    side.link(&pending);
    core->armIfNeeded(Direction::read);
    auto token = asio::bind_cancellation_slot(pending.signal.slot(), as_tuple(asio::use_awaitable));
    const bool join = !registration.ready(runtime::Direction::read) &&
                      registration.waiting(runtime::Direction::read);
    auto [ec] =
        foundNothing || join
            ? co_await runtime::asyncWait(registration, runtime::Direction::read, token)
            : co_await runtime::asyncWaitReady(registration, runtime::Direction::read, token);
    side.unlink(&pending);
    // Aborted: the deadline passed or the socket closed; the top of the loop
    // tells which.
    if (ec) {
      if (ec != asio::error::operation_aborted && core->isOpen())
        co_return core->failure("read", std::nullopt, "epoll_ctl", ec);
      continue;
    }
    if (!core->isOpen() || side.passed()) continue;

    socklen_t length = static_cast<socklen_t>(sender.capacity());
    const ssize_t n =
        ::recvfrom(core->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT, sender.data(), &length);
    if (n >= 0) {
      sender.resize(length);
      co_return static_cast<size_t>(n);
    }
    const int error = errno;
    foundNothing = error == EAGAIN || error == EWOULDBLOCK;
    if (error == EINTR || foundNothing) continue;
    co_return core->failure("read", std::nullopt, "recvfrom", {error, std::system_category()});
  }
}

asio::awaitable<net::Result<size_t>> DeadlineSocket::receive(std::span<std::byte> buffer) {
  return transfer(core_, {Direction::read, "read", "recv", core_->remote}, [buffer](int fd) {
    return ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  });
}

asio::awaitable<net::Result<size_t>> DeadlineSocket::waitQueued() {
  // A zero-length peek takes nothing and succeeds once a datagram is there.
  return transfer(core_, {Direction::read, "read", "recv", core_->remote}, [](int fd) {
    std::byte none{};
    return ::recv(fd, &none, 0, MSG_DONTWAIT | MSG_PEEK);
  });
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

net::Result<size_t> DeadlineSocket::trySend(std::span<const std::byte> data) {
  detail::DeadlineSocketCore& core = *core_;
  for (;;) {
    if (!core.isOpen()) return core.failure("write", core.remote, "", net::NetErrc::closed);
    const ssize_t n = ::send(core.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return core.failure("write", core.remote, "send", {errno, std::system_category()});
  }
}

net::Result<size_t> DeadlineSocket::trySendTo(std::span<const std::byte> data,
                                              const udp::endpoint& destination) {
  detail::DeadlineSocketCore& core = *core_;
  for (;;) {
    if (!core.isOpen()) return core.failure("write", destination, "", net::NetErrc::closed);
    const ssize_t n = ::sendto(core.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               destination.data(), static_cast<socklen_t>(destination.size()));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return core.failure("write", destination, "sendto", {errno, std::system_category()});
  }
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

}  // namespace vantrel::udp
