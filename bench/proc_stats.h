#pragma once
// What a forwarder holds, read from /proc: a process together with all its
// descendants (forwarders that fork per connection or run workers).

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace bench {

struct ProcessUsage {
  uint64_t rssKb = 0;
  uint64_t pssKb = 0;
  uint64_t fds = 0;
  uint64_t processes = 0;
};

// The roots and every live descendant of them.
std::vector<pid_t> processTree(const std::vector<pid_t>& roots);
ProcessUsage measureUsage(const std::vector<pid_t>& roots);

}  // namespace bench
