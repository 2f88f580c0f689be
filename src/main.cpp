// The entry point: the command line, the configuration, and the start of
// one forwarder per configured entry.

#include "cli/command_line.h"
#include "config/address_check.h"
#include "config/config.h"
#include "console/console.h"
#include "daemon/daemon.h"
#include "runtime/event_loops.h"
#include "runtime/spawn.h"
#include "supervision/process_state.h"
#include "supervision/service_status.h"
#include "supervision/shutdown_context.h"
#include "supervision/wait_for_exit.h"
#include "sys/descriptor_table.h"
#include "sys/inherited_sockets.h"
#include "tcp/relay_counts.h"
#include "tcp/tcp_proxy.h"
#include "udp/client_table.h"
#include "udp/udp_proxy.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

namespace {

// Relays hold two descriptors each; the soft limit is raised to what the
// hard limit allows. Done after the relaunch point, so that a relaunched
// instance inherits the limits its first process was started with.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// While the process has one thread: growing the table later would stall
// the loop that opens the descriptor which needs the growth. A table that
// cannot be grown now grows as it goes, as it would without this.
void reserveDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const size_t allowed =
      limit.rlim_cur == RLIM_INFINITY ? sys::kReservedDescriptorSlots : limit.rlim_cur;
  (void)sys::reserveDescriptorTable(sys::descriptorSlotsFor(allowed));
}

// An entry's two addresses as the run time carries them: each text is
// parsed here, once for the whole run, into its host, port and, for an IP
// literal, the address itself, so that no connection parses it again. The
// configuration keeps the texts as written; its check has accepted both,
// so neither parse fails.
struct Entry {
  net::HostPort listenAddr;
  net::HostPort targetAddr;
};

std::vector<Entry> entriesOf(const config::AddressTable& table) {
  std::vector<Entry> entries;
  for (const auto& [listenAddr, targetAddr] : table) {
    auto local = config::parseAddress(listenAddr);
    auto target = config::parseAddress(targetAddr);
    if (local && target) entries.push_back({std::move(local.value()), std::move(target.value())});
  }
  return entries;
}

[[noreturn]] void Loop(const config::Config& config) {
  // splice(2) has no MSG_NOSIGNAL: a relay writing to a reset peer must get
  // EPIPE, not the signal. The console turns EPIPE on its own streams back
  // into the signal's default effect.
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  reserveDescriptors();

  // Lives as long as the process, which ends by _exit while the loops run.
  auto& loops = *new runtime::EventLoops(runtime::usableCores());
  if (const auto ec = loops.start()) {
    console::err("无法启动事件循环: {}\n", net::describeCause(ec));
    std::exit(1);
  }
  // Lives as long as the loops, whose relays lower their counts as they end.
  auto& relays = *new tcp::RelayCounts(loops.size());
  auto shutdown = supervision::makeShutdownContext();
  auto tcpEntries = entriesOf(config.Global.LT);
  auto udpEntries = entriesOf(config.Global.LU);
  supervision::expectForwarders(tcpEntries.size() + udpEntries.size(),
                                [] { return udp::ClientBudget::process().held(); });
  for (auto& entry : tcpEntries) {
    supervision::tcp_wg.add(1);
    runtime::EventLoop& loop = loops.next();
    runtime::spawnTask(loop.executor(),
                       tcp::StartTcpProxy(loop, loops, relays, std::move(entry.listenAddr),
                                          std::move(entry.targetAddr)));
  }
  for (auto& entry : udpEntries) {
    supervision::udp_wg.add(1);
    runtime::EventLoop& loop = loops.next();
    runtime::spawnTask(loop.executor(),
                       udp::StartUdpProxy(loop, loops, shutdown.ctx, std::move(entry.listenAddr),
                                          std::move(entry.targetAddr)));
  }
  supervision::WaitForExit(shutdown.cancel);
}

}  // namespace

}  // namespace vantrel

int main(int argc, char** argv) {
  using namespace vantrel;
  // First, while the process has one thread, and before the relaunch, so
  // that no child ever sees the variables or the sockets.
  sys::adoptInheritedSockets();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // With no argument 0 at all there is no name to show; the usage names the
  // program as it is installed.
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "vantrel";

  const cli::CommandLine line = cli::parseCommandLine(args);
  switch (line.outcome) {
    case cli::CommandLine::Outcome::help:
      console::write(console::Stream::err, cli::usageText(program));
      return 0;
    case cli::CommandLine::Outcome::error:
      console::write(console::Stream::err, line.message + "\n" + cli::usageText(program));
      return 2;
    case cli::CommandLine::Outcome::run:
      break;
  }

  if (line.daemon) daemon::Daemon(argc, argv, line);

  auto parsed = config::parseConfig(line.configPath);
  if (parsed.failure) {
    console::err("读取配置错误: {}\n", *parsed.failure);
    return 1;
  }
  Loop(parsed.config);
}
