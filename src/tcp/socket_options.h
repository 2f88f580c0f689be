#pragma once
// The settings every relayed TCP connection carries.

#include "tcp/connection.h"

namespace vantrel::tcp {

// What a new connection gets when it is accepted or connected: no delay,
// keep-alive after 15 s idle, probes every 15 s, given up after 9.
void applyConnectionDefaults(int fd);

// Keep-alive on, first probe after 30 s of silence; interval and count stay.
// Failures are ignored.
void setKeepAlive(TcpSocket& conn);

// Ends the sending direction; the peer reads end of stream while the
// receiving direction stays open. A failure is ignored.
void closeWrite(TcpSocket& conn);

}  // namespace vantrel::tcp
