/*
 * Resolves a program name to a file path by walking a colon-separated directory list. Each entry
 * is joined with the name and tested, and the first hit ends the search, whether it is returned or
 * refused.
 */
#include "daemon/program_lookup.h"

#include "console/quote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vantrel::daemon {

namespace {

std::string join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name);
  return path;
}

// The effective ids decide, as they do for exec; access(2) would test the real ones.
bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

net::Result<std::string> findProgram(std::string_view name, std::string_view pathList,
                                     std::string_view cwd) {
  if (name.empty()) return net::Failure::described("exec: no program name given");
  // A name with a slash is returned without a look at the disk, so a missing file shows up when it
  // is started.
  if (name.find('/') != std::string_view::npos) return std::string(name);

  // Splitting the empty text gives no entry; every ":" adds one, so a
  // leading, doubled or trailing ":" stands for the current directory.
  for (size_t start = 0; !pathList.empty();) {
    const size_t colon = pathList.find(':', start);
    const std::string_view dir =
        pathList.substr(start, colon == std::string_view::npos ? colon : colon - start);
    // An empty entry counts as relative: for the name app, join leaves app and the check looks at
    // ./app when cwd is a dot.
    const bool relative = dir.empty() || dir.front() != '/';
    const std::string candidate = join(dir, name);
    if (isExecutableFile(relative ? join(cwd, candidate) : candidate)) {
      if (relative)
        return net::Failure::described(
            fmt::format("exec: {}: cannot run executable found relative to current directory",
                        console::quote(name)));
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return net::Failure::described(
      fmt::format("exec: {}: executable file not found in $PATH", console::quote(name)));
}

}  // namespace vantrel::daemon
