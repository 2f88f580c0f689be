#include "sink_conn.h"

#include <sys/socket.h>

#include <cerrno>

namespace bench {

namespace {

constexpr int kReadsPerTurn = 4;

}  // namespace

bool drainFrames(SinkConn& conn, uint8_t* buffer, Faults& faults) {
  for (int i = 0; i < kReadsPerTurn; ++i) {
    const ssize_t n = ::recv(conn.fd.get(), buffer, kSinkBuffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;  // the sender went away: its own side reports it
    switch (conn.checker.consume({buffer, static_cast<size_t>(n)})) {
      case FrameChecker::Verdict::kMore:
        break;
      case FrameChecker::Verdict::kEnded: {
        const Receipt receipt = conn.checker.receipt();
        sendAll(conn.fd.get(), &receipt, sizeof receipt);
        return true;  // the sender closes once it has the receipt
      }
      case FrameChecker::Verdict::kBad:
        faults.add(conn.checker.fault());
        return false;
    }
  }
  return true;
}

}  // namespace bench
