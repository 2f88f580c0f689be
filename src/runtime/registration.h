#pragma once
// One descriptor in one loop's epoll set. It is added once, edge-triggered
// for reading, writing and the peer's half-close, and stays until it is
// closed: a wait costs no system call. The registration remembers what the
// last events said, so that a waiter that has not yet tried finds out
// without asking the system, and it forgets it when a waiter reports that
// it found nothing to do (EAGAIN, a short read): the next event after that
// is a new edge, since the kernel reports one for each new arrival.
//
// Owns the descriptor: closing deregisters it, and every waiter still
// parked ends with operation_aborted, on the loop and never inline. Bound
// to its loop: every member is called there.

#include "runtime/event_loop.h"
#include "runtime/operation.h"
#include "sys/unique_fd.h"

#include <cstdint>
#include <system_error>

namespace vantrel::runtime {

enum class Direction : uint8_t { read = 0, write = 1 };

class Registration {
 public:
  // How the descriptor joins the set. A descriptor that another loop
  // also watches (a dup, or a listener every loop accepts on) is taken
  // out of this loop's set by hand when it closes; any other leaves it by
  // the close itself.
  enum class Mode : uint8_t {
    own,        // this loop's alone
    shared,     // also in other sets, or dup'ed
    exclusive,  // a listener every loop waits on: one of them is woken
  };

  // Whether the set reports the descriptor's room for writing from the
  // start, or only once a writer has had to wait. A datagram socket reports
  // room after every datagram it sends, once the datagram has left: a
  // socket that is mostly sent on from other threads, or whose sends almost
  // never wait, would wake its loop for each of them.
  enum class Writes : uint8_t { watched, onDemand };

  Registration(EventLoop& loop, sys::UniqueFd fd, Mode mode = Mode::own,
               Writes writes = Writes::watched);
  ~Registration() { close(); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Adds the descriptor to the set; once, and again it does nothing.
  std::error_code start();
  // Takes the descriptor out of the set and adds it again, which puts the
  // entry at the back of the descriptor's own wait queue: of the exclusive
  // entries of a listener, the kernel wakes the first whose loop sleeps.
  std::error_code requeue();
  bool started() const { return started_; }

  // Leaves the set, ends every parked waiter, and closes the descriptor
  // unless it was let go of. A second close does nothing.
  void close();
  // Leaves the set and ends the waiters like close(), but hands the
  // descriptor to the caller instead of closing it.
  sys::UniqueFd release();

  int fd() const { return fd_.get(); }
  bool isOpen() const { return fd_.valid(); }
  EventLoop& loop() const { return *loop_; }

  // What the events since the last forget() said.
  bool isReady(Direction direction) const { return ready_[index(direction)]; }
  // An event said that the direction has ended (the peer's end of stream,
  // a reset, an error): what is left to see there comes without a new
  // edge, so waits for it end at once from then on.
  bool ended(Direction direction) const { return ended_[index(direction)]; }
  bool waiting(Direction direction) const { return !waiters_[index(direction)].empty(); }

  // The caller found nothing to do (EAGAIN, or a read that emptied a
  // stream socket's queue): readiness is forgotten and op runs after the
  // next event for that direction, or when the registration closes
  // (operation_aborted), or at once when the direction has ended. Starts
  // the registration if need be; a failure to add it comes back and op is
  // not parked.
  std::error_code wait(Direction direction, Operation* op);
  // Parks op without forgetting: with readiness remembered it runs in this
  // turn of the loop.
  std::error_code waitReady(Direction direction, Operation* op);
  // Ends op's wait with operation_aborted, if it is still parked here.
  void cancel(Operation* op);

  // From the loop: the events epoll reported.
  void onEvents(uint32_t events);

 private:
  static size_t index(Direction direction) { return static_cast<size_t>(direction); }
  void abortWaiters();
  void wakeOne(Direction direction);
  std::error_code watchWrites();

  EventLoop* loop_;
  sys::UniqueFd fd_;
  Mode mode_;
  Writes writes_;
  bool started_ = false;
  bool writesWatched_ = false;
  bool ready_[2] = {false, false};
  bool ended_[2] = {false, false};
  // An event for reading wakes one waiter: several receivers of one
  // socket would each try a read for one datagram. The woken one comes
  // back to the socket as soon as it has handed off what it read, finds
  // the readiness remembered and reads on, so the others wait for the next
  // event only while there is a reader. An event for writing wakes every
  // waiter: writers that wait for room are rare, and each write that
  // frees room later makes an event of its own anyway.
  OperationList waiters_[2];
};

}  // namespace vantrel::runtime
