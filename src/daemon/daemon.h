#pragma once
// The relaunch in the background: start the program again without the
// switch, on the same standard output and error, and end this process.

#include "cli/command_line.h"
#include "net/failure.h"

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::daemon {

// What the relaunch starts: the file found for argument 0, and the new
// argument vector (argument 0 unchanged, then the arguments without the
// switch).
struct Relaunch {
  std::string program;
  std::vector<std::string> argv;
};

// argv holds argc entries; pathList is the value of PATH. Fails when there
// is no program name or no file for it.
net::Result<Relaunch> planRelaunch(int argc, const char* const* argv, const cli::CommandLine& line,
                                   std::string_view pathList);

// argv is the process's own argument vector (argc entries); line is what
// the parser made of it. Writes the outcome line and ends the process:
// status 0 once the new instance is started, 1 when it could not be.
// Never returns.
[[noreturn]] void Daemon(int argc, char** argv, const cli::CommandLine& line);

}  // namespace vantrel::daemon
