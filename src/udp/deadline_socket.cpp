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

// A caller of receiveInTurn. Only the oldest one waits on the socket; each
// of the others waits on a timer of its own that never fires by itself and
// is cancelled to tell it that its turn may have come.
struct TurnWaiter {
  std::optional<runtime::Timer> wake;  // made only by a waiter that has to queue
  TurnWaiter* prev = nullptr;
  TurnWaiter* next = nullptr;
};

// The callers of receiveInTurn, oldest first. Bounded by the callers: each
// is in it once, for as long as its call lasts.
struct TurnQueue {
  void push(TurnWaiter* waiter) {
    waiter->prev = tail;
    if (tail != nullptr)
      tail->next = waiter;
    else
      head = waiter;
    tail = waiter;
  }

  // Takes the waiter out; when it was the oldest, the next one is woken to
  // take over the socket.
  void remove(TurnWaiter* waiter) {
    const bool wasHead = head == waiter;
    if (waiter->prev != nullptr) waiter->prev->next = waiter->next;
    if (waiter->next != nullptr) waiter->next->prev = waiter->prev;
    if (head == waiter) head = waiter->next;
    if (tail == waiter) tail = waiter->prev;
    waiter->prev = waiter->next = nullptr;
    if (wasHead && head != nullptr) wakeOne(head);
  }

  void wakeAll() {
    for (TurnWaiter* waiter = head; waiter != nullptr; waiter = waiter->next) wakeOne(waiter);
  }

  static void wakeOne(TurnWaiter* waiter) {
    if (waiter->wake) waiter->wake->cancel();
  }

  TurnWaiter* head = nullptr;
  TurnWaiter* tail = nullptr;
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
    // The waiters for their turn wait on no socket operation.
    turns.wakeAll();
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
  TurnQueue turns;
  uint64_t receiveCalls = 0;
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

net::Result<size_t> DeadlineSocket::receiveQueued(std::span<QueuedSlot> slots) {
  detail::DeadlineSocketCore& core = *core_;
  if (!core.isOpen()) return core.failure("read", std::nullopt, "", net::NetErrc::closed);
  if (core.readSide.passed()) return core.failure("read", std::nullopt, "", net::NetErrc::timeout);
  // A batch is small; its headers live on the stack.
  constexpr size_t kMostAtOnce = 64;
  const size_t count = std::min(slots.size(), kMostAtOnce);
  if (count == 0) return size_t{0};
  std::array<::mmsghdr, kMostAtOnce> headers{};
  std::array<::iovec, kMostAtOnce> areas{};
  for (size_t i = 0; i < count; ++i) {
    areas[i] = {slots[i].area.data(), slots[i].area.size()};
    headers[i].msg_hdr.msg_iov = &areas[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_name = slots[i].sender.data();
    headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots[i].sender.capacity());
  }
  for (;;) {
    const int n =
        ::recvmmsg(core.fd(), headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n >= 0) {
      for (int i = 0; i < n; ++i) {
        const ::msghdr& header = headers[static_cast<size_t>(i)].msg_hdr;
        QueuedSlot& slot = slots[static_cast<size_t>(i)];
        slot.sender.resize(header.msg_namelen);
        slot.size = std::min<size_t>(headers[static_cast<size_t>(i)].msg_len, slot.area.size());
      }
      return static_cast<size_t>(n);
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return size_t{0};
    return core.failure("read", std::nullopt, "recvmmsg", {error, std::system_category()});
  }
}

asio::awaitable<net::Result<size_t>> DeadlineSocket::receive(std::span<std::byte> buffer) {
  return transfer(core_, {Direction::read, "read", "recv", core_->remote},
                  [buffer, core = core_.get()](int fd) {
                    ++core->receiveCalls;
                    return ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                  });
}

namespace {

// Keeps a caller in the turn queue for as long as its call lasts, however
// the call ends, and hands the socket to the next caller when it goes.
class TurnPlace {
 public:
  TurnPlace(TurnQueue& turns, TurnWaiter& waiter) : turns_(turns), waiter_(waiter) {
    turns_.push(&waiter_);
  }
  TurnPlace(const TurnPlace&) = delete;
  TurnPlace& operator=(const TurnPlace&) = delete;
  ~TurnPlace() { turns_.remove(&waiter_); }

 private:
  TurnQueue& turns_;
  TurnWaiter& waiter_;
};

}  // namespace

// The oldest caller waits for readiness rather than receiving at once: a
// caller usually comes right after its request went out, so a receive tried
// first would nearly always find nothing, and a readiness wait on a socket
// with a datagram already queued ends at the loop's next poll anyway. Each
// datagram therefore costs one receive call.
asio::awaitable<net::Result<size_t>> DeadlineSocket::receiveInTurn(
    std::function<std::span<std::byte>()> area) {
  const std::shared_ptr<detail::DeadlineSocketCore> core = core_;
  const Transfer what{Direction::read, "read", "recv", core->remote};
  DeadlineSide& side = core->readSide;
  TurnWaiter me;
  TurnPlace place(core->turns, me);
  bool foundNothing = false;  // the last read found nothing queued
  for (;;) {
    if (!core->isOpen()) co_return core->failure(what.op, what.peer, "", net::NetErrc::closed);
    if (side.passed()) co_return core->failure(what.op, what.peer, "", net::NetErrc::timeout);

    PendingOp pending;
    const bool myTurn = core->turns.head == &me;
    if (!myTurn) {
      if (!me.wake) me.wake.emplace(core->loop);
      side.link(&pending);
      core->armIfNeeded(Direction::read);
      // Cancelled when the turn may have come, the deadline passed or the
      // socket closed: the top of the loop tells which.
      co_await me.wake->async_wait(
          asio::bind_cancellation_slot(pending.signal.slot(), as_tuple(asio::use_awaitable)));
      side.unlink(&pending);
      continue;
    }

    side.link(&pending);
    core->armIfNeeded(Direction::read);
    auto token = asio::bind_cancellation_slot(pending.signal.slot(), as_tuple(asio::use_awaitable));
    auto [ec] =
        foundNothing
            ? co_await runtime::asyncWait(core->registration, runtime::Direction::read, token)
            : co_await runtime::asyncWaitReady(core->registration, runtime::Direction::read, token);
    side.unlink(&pending);
    if (ec) {
      if (ec != asio::error::operation_aborted && core->isOpen())
        co_return core->failure(what.op, what.peer, "epoll_ctl", ec);
      continue;
    }
    if (!core->isOpen() || side.passed()) continue;

    const std::span<std::byte> buffer = area();
    ++core->receiveCalls;
    const ssize_t n = ::recv(core->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) co_return static_cast<size_t>(n);
    const int error = errno;
    foundNothing = error == EAGAIN || error == EWOULDBLOCK;
    if (error == EINTR || foundNothing) continue;
    co_return core->failure(what.op, what.peer, what.syscall, {error, std::system_category()});
  }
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

uint64_t DeadlineSocket::receiveCalls() const {
  return core_->receiveCalls;
}

}  // namespace vantrel::udp
