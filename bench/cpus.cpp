/*
 * Turns a CPU list into numbers and applies such a list to the calling thread. The parser's range
 * check is what keeps CPU_SET inside the fixed-size set, so a list from elsewhere must respect the
 * same limits.
 */
#include "cpus.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace bench {

// For "0-3,8" the parts give 0, 1, 2, 3 and then 8. An empty text gives an empty list, while an
// empty part, as in "1,,2", or a falling range such as "3-1" gives nullopt.
std::optional<std::vector<int>> parseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    char* end = nullptr;
    const long first = std::strtol(part.c_str(), &end, 10);
    long last = first;
    if (end == part.c_str()) return std::nullopt;
    if (*end == '-') {
      const char* from = end + 1;
      last = std::strtol(from, &end, 10);
      if (end == from) return std::nullopt;
    }
    if (*end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) return std::nullopt;
    for (long cpu = first; cpu <= last; ++cpu) cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}

bool pinThisThread(const std::vector<int>& cpus) {
  if (cpus.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  const int error = ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
  // The pthread call returns its error instead of setting errno, so it is copied for the caller.
  errno = error;
  return error == 0;
}

}  // namespace bench
