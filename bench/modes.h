#pragma once
// The modes of the load generator. Each returns the process's exit status:
// 0 when every byte came back as sent, 1 on a mismatch or a lost stream,
// 2 on a usage error.

#include "options.h"

namespace bench {

int runTcpEcho(const Options& options);
int runUdpEcho(const Options& options);
int runTcpSink(const Options& options);
// Echo and sink behind one port, told apart by each connection's first bytes.
int runTcpMixed(const Options& options);
int runTcpRr(const Options& options);
int runTcpFair(const Options& options);
int runTcpConnRate(const Options& options);
int runTcpIdle(const Options& options);
int runUdpRr(const Options& options);

}  // namespace bench
