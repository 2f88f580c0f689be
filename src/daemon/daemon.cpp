#include "daemon/daemon.h"

#include <unistd.h>

namespace vantrel::daemon {

[[noreturn]] void Daemon(int argc, char** argv, const cli::CommandLine& line) {
  (void)argc;
  (void)argv;
  (void)line;
  ::_exit(1);
}

}  // namespace vantrel::daemon
