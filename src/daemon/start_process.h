#pragma once
// Starting the new instance without waiting for it.

#include "net/failure.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace vantrel::daemon {

// Starts the file at path with argv (argument 0 first) and this process's
// environment and working directory, in its session and process group.
// Standard input is nullDevice opened for reading; standard output and
// error are ours, the same open files; no other descriptor reaches the new
// process. Gives its pid, or the failure as "open nullDevice: cause" or
// "fork/exec path: cause". The child is not waited for.
net::Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& argv,
                                const char* nullDevice = "/dev/null");

}  // namespace vantrel::daemon
