#pragma once
// The relaunch in the background: start the program again without the
// switch, on the same standard output and error, and end this process.

#include "cli/command_line.h"

namespace vantrel::daemon {

// argv is the process's own argument vector (argc entries); line is what
// the parser made of it. Never returns.
[[noreturn]] void Daemon(int argc, char** argv, const cli::CommandLine& line);

}  // namespace vantrel::daemon
