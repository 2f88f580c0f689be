#pragma once
// A socket of one loop: the descriptor and its registration in the loop's
// epoll set, owned together and closed together. Movable, so that it can be
// handed from the code that opened it to the task that uses it; the
// registration itself stays where it is, since the set points at it.

#include "runtime/event_loop.h"
#include "runtime/registration.h"
#include "sys/unique_fd.h"

#include <memory>

namespace vantrel::runtime {

class Socket {
 public:
  Socket() = default;
  Socket(EventLoop& loop, sys::UniqueFd fd, Registration::Mode mode = Registration::Mode::own)
      : registration_(std::make_unique<Registration>(loop, std::move(fd), mode)) {}

  bool isOpen() const { return registration_ && registration_->isOpen(); }
  int fd() const { return registration_ ? registration_->fd() : -1; }
  // Only while the socket holds one.
  Registration& registration() const { return *registration_; }
  EventLoop& loop() const { return registration_->loop(); }

  // Closes the descriptor on its loop; waiters end with operation_aborted.
  void close() {
    if (registration_) registration_->close();
  }

 private:
  std::unique_ptr<Registration> registration_;
};

}  // namespace vantrel::runtime
