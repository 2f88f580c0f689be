// vantrel-bench: the clients and backends of the benchmark, one mode per run.

#include "modes.h"

#include <fmt/format.h>

#include <csignal>
#include <string>
#include <vector>

namespace bench {
// Turns the command line into a single call: the arguments are parsed into Options, the mode name
// is compared with the known ones in turn, and the chosen function's return value becomes the exit
// status. Usage errors found here end with 2 before any mode has run. The usage text and the
// comparisons are separate lists, so a new mode needs an entry in both.
int runUdpNewPort(const Options& options);
}

namespace {

// Passed as an argument to fmt, not as the format string, so braces added here would print as they
// stand. It ends in a newline, so callers add none.
constexpr const char* kUsage = R"(usage: vantrel-bench MODE [--name value]...
  tcp-echo      --listen H:P [--threads N] [--max-seconds S]
  udp-echo      --listen H:P [--threads N] [--max-seconds S]
  tcp-sink      --listen H:P [--threads N] [--max-seconds S]
  tcp-mixed     --listen H:P [--threads N] [--max-seconds S] [--echo-cpus LIST]
                [--sink-cpus LIST]
  tcp-rr        --target H:P [--conns N] [--size B] [--seconds S] [--threads N]
  tcp-fair      --target H:P [--bulk-target H:P] [--streams N] [--bulk-threads N]
                [--conns N] [--threads N] [--size B] [--seconds S] [--warmup-ms MS]
                [--rr-cpus LIST] [--bulk-cpus LIST] [--rr-after-ms MS]
  tcp-connrate  --target H:P [--workers N] [--size B] [--seconds S] [--threads N]
  tcp-idle      --target H:P [--conns N] [--pid PID]... [--hold S] [--threads N]
  udp-rr        --target H:P [--clients N] [--size B] [--seconds S] [--timeout-ms MS]
  udp-newport   --target H:P [--rate N] [--size B] [--seconds S] [--timeout-ms MS] [--pid PID]...
Hosts are IP literals, IPv6 in brackets. Each client mode prints one line of
name=value results and exits 1 when any reply differs from its request.
)";

}  // namespace

// SIGPIPE is ignored before any thread starts, so writing to a closed socket or pipe returns EPIPE
// instead of killing the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  auto options = bench::Options::parse(args, error);
  if (!options) {
    fmt::print(stderr, "vantrel-bench: {}\n{}", error, kUsage);
    return 2;
  }
  // The reference stays valid because options lives until main returns.
  const std::string& mode = options->mode();
  if (mode == "tcp-echo") return bench::runTcpEcho(*options);
  if (mode == "udp-echo") return bench::runUdpEcho(*options);
  if (mode == "tcp-sink") return bench::runTcpSink(*options);
  if (mode == "tcp-mixed") return bench::runTcpMixed(*options);
  if (mode == "tcp-rr") return bench::runTcpRr(*options);
  if (mode == "tcp-fair") return bench::runTcpFair(*options);
  if (mode == "tcp-connrate") return bench::runTcpConnRate(*options);
  if (mode == "tcp-idle") return bench::runTcpIdle(*options);
  if (mode == "udp-rr") return bench::runUdpRr(*options);
  if (mode == "udp-newport") return bench::runUdpNewPort(*options);
  // Matching is exact, so "TCP-RR" ends here too.
  fmt::print(stderr, "vantrel-bench: unknown mode {}\n{}", mode, kUsage);
  return 2;
}
