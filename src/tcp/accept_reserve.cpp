/*
 * Trades a spare /dev/null descriptor for one waiting connection, closes that connection and opens
 * the spare again.
 */
#include "tcp/accept_reserve.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace vantrel::tcp {

AcceptReserve::AcceptReserve() {
  take();
}

void AcceptReserve::take() {
  if (!reserve_.valid()) reserve_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

bool AcceptReserve::outOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

AcceptReserve::Refusal AcceptReserve::refusePending(int listenerFd) {
  take();
  if (!reserve_.valid()) return Refusal::noReserve;
  reserve_.reset();
  int refused = -1;
  do {
    refused = ::accept4(listenerFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (refused < 0 && errno == EINTR);
  sys::UniqueFd closing(refused);
  // Closed before take(), which needs the slot this connection occupies. When nothing was
  // accepted, closing holds -1.
  closing.reset();
  take();
  return refused >= 0 ? Refusal::refused : Refusal::nonePending;
}

}  // namespace vantrel::tcp
