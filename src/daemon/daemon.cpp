#include "daemon/daemon.h"

#include "console/console.h"
#include "daemon/failure_line.h"
#include "daemon/program_lookup.h"
#include "daemon/relaunch_args.h"
#include "daemon/start_process.h"

#include <unistd.h>

#include <cstdlib>

namespace vantrel::daemon {

net::Result<Relaunch> planRelaunch(int argc, const char* const* argv, const cli::CommandLine& line,
                                   std::string_view pathList) {
  // Without argument 0 there is nothing to look up; an empty one names no
  // file either.
  const std::string_view name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  auto program = findProgram(name, pathList, ".");
  if (!program) return program.failure();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Relaunch relaunch{std::move(*program), {std::string(name)}};
  for (auto& arg : relaunchArgs(args, line.configValuePositions))
    relaunch.argv.push_back(std::move(arg));
  return relaunch;
}

[[noreturn]] void Daemon(int argc, char** argv, const cli::CommandLine& line) {
  // A service manager that named a notification socket waits for this
  // process, the one it started, and this process ends before any forwarder
  // exists. The new instance is none of its processes: a manager that
  // accepts only its main process's messages would refuse it, and one that
  // accepts anyone's would be told that the service it started is ready or
  // stopping by a process it never knew. So the new instance gets no
  // socket, and readiness under a manager means running in the foreground.
  ::unsetenv("NOTIFY_SOCKET");
  const char* path = std::getenv("PATH");
  auto plan = planRelaunch(argc, argv, line, path != nullptr ? path : "");
  auto started =
      plan ? startProcess(plan->program, plan->argv) : net::Result<pid_t>(plan.failure());
  if (!started) {
    console::write(console::Stream::err,
                   relaunchFailureLine(localNow(), net::describe(started.failure())));
    ::_exit(1);
  }
  // The new instance runs on by itself; its end is none of our business.
  console::out("新实例已启动，当前进程将退出\n");
  console::flush();
  ::_exit(0);
}

}  // namespace vantrel::daemon
