/*
 * Adds up memory and open descriptors over processes and their descendants, read from /proc.
 * processTree() takes one snapshot of parent links and walks down from the roots; measureUsage()
 * then reads each process found. Processes may exit in between, so a file that cannot be opened
 * counts as 0 instead of stopping the measurement.
 */
#include "proc_stats.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace bench {

namespace {

// The parent of a process, from the field after the parenthesised name.
pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The name may itself hold spaces and parentheses, so the last one is searched for: "42 (a) b) S
  // 7" leaves "S 7", parent 7.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  char state;
  pid_t parent;
  if (!(rest >> state >> parent)) return -1;
  return parent;
}

uint64_t fieldKb(const std::string& path, const char* key) {
  std::ifstream in(path);
  std::string line;
  const size_t keyLen = std::strlen(key);
  // The key must start the line and include its colon; strtoull then skips the padding and stops
  // before the unit.
  while (std::getline(in, line))
    if (line.compare(0, keyLen, key) == 0) return std::strtoull(line.c_str() + keyLen, nullptr, 10);
  return 0;
}

uint64_t countFds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return 0;
  uint64_t n = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

}  // namespace

std::vector<pid_t> processTree(const std::vector<pid_t>& roots) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(dir)) {
      // Entries that are not process numbers become 0 and are skipped.
      const pid_t pid = std::atoi(entry->d_name);
      if (pid > 0) children.emplace(parentOf(pid), pid);
    }
    ::closedir(dir);
  }
  std::vector<pid_t> tree = roots;
  // The vector is also the work queue: children go to its end and are visited later, so root 10
  // with child 11 and grandchild 12 gives 10, 11, 12. An index is used because push_back can move
  // the elements.
  for (size_t i = 0; i < tree.size(); ++i) {
    auto range = children.equal_range(tree[i]);
    for (auto it = range.first; it != range.second; ++it) tree.push_back(it->second);
  }
  return tree;
}

ProcessUsage measureUsage(const std::vector<pid_t>& roots) {
  ProcessUsage usage;
  for (pid_t pid : processTree(roots)) {
    const std::string base = "/proc/" + std::to_string(pid);
    // Rss counts a shared page in full for each process, while Pss divides it among its users, so
    // only the Pss sum avoids counting shared memory twice.
    usage.rssKb += fieldKb(base + "/smaps_rollup", "Rss:");
    usage.pssKb += fieldKb(base + "/smaps_rollup", "Pss:");
    usage.fds += countFds(pid);
    ++usage.processes;
  }
  return usage;
}

}  // namespace bench
