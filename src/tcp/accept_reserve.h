#pragma once
// One descriptor kept in reserve for a listener, so that running out of
// descriptors costs one failed accept per refused connection instead of a
// busy loop. A connection waiting in the backlog keeps the listener ready;
// while no descriptor is free, every accept fails at once for that same
// connection, and accepting again at once spins on it. With the reserve the
// pending connection is taken off the backlog and closed (its client sees
// the connection end), so the next accept waits for the next connection.
//
// Plain system calls on the listener's descriptor. One per listener, shared
// by every loop that accepts on it; the listener lets one refusal use it at
// a time (see Listener::refusePending).

#include "sys/unique_fd.h"

namespace vantrel::tcp {

class AcceptReserve {
 public:
  // Takes the reserve now (/dev/null, close-on-exec); held() says whether
  // that worked.
  AcceptReserve();
  AcceptReserve(const AcceptReserve&) = delete;
  AcceptReserve& operator=(const AcceptReserve&) = delete;

  bool held() const { return reserve_.valid(); }

  // Whether an accept that failed with this errno failed for lack of a
  // descriptor (the process's or the system's).
  static bool outOfDescriptors(int error);

  enum class Refusal {
    refused,      // a pending connection was taken and closed
    nonePending,  // nothing was waiting: the accept failed for no connection
    noReserve,    // the reserve could not be taken: nothing was done
  };

  // After an accept on listenerFd failed for lack of a descriptor (which
  // the system says before it looks for a pending connection): gives the
  // reserve up, accepts the pending connection in its place, closes that
  // connection and takes the reserve again. Without the reserve (another
  // thread took the descriptor freed for it) it first tries to take it
  // again, and does nothing when that fails too.
  Refusal refusePending(int listenerFd);

 private:
  void take();
  sys::UniqueFd reserve_;
};

}  // namespace vantrel::tcp
