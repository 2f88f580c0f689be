#include "daemon/start_process.h"

#include "sys/unique_fd.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace vantrel::daemon {

namespace {

constexpr int kFirstUnsharedFd = 3;

// posix_spawn_file_actions_t as a scoped object.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

net::Failure execFailure(const std::string& path, int error) {
  return net::Failure::described(fmt::format("fork/exec {}: {}", path, net::describeErrno(error)));
}

// The null device, opened close-on-exec above the three standard numbers:
// with standard input closed it would otherwise land on 0 itself, and a
// plain dup2 onto its own number leaves close-on-exec set (glibc's spawn
// clears it, but that is not a promise every C library keeps).
net::Result<sys::UniqueFd> openNullDevice(const char* nullDevice) {
  sys::UniqueFd fd(::open(nullDevice, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return net::fileFailure("open", nullDevice, errno);
  if (fd.get() < kFirstUnsharedFd) {
    sys::UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kFirstUnsharedFd));
    if (!moved.valid()) return net::fileFailure("open", nullDevice, errno);
    fd = std::move(moved);
  }
  return fd;
}

}  // namespace

net::Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& argv,
                                const char* nullDevice) {
  auto nullFd = openNullDevice(nullDevice);
  if (!nullFd) return nullFd.failure();

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // Standard output and error stay as they are; everything from 3 up is
  // closed in the child, our own descriptors and any we were given alike.
  FileActions actions;
  if (!actions.ok()) return execFailure(path, ENOMEM);
  if (const int error = ::posix_spawn_file_actions_adddup2(actions.get(), nullFd->get(), 0))
    return execFailure(path, error);
  if (const int error = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), kFirstUnsharedFd))
    return execFailure(path, error);

  // No attributes: the child keeps our session, process group, signal mask
  // and ignored signals, and the resource limits we were started with.
  pid_t pid = -1;
  if (const int error =
          ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, args.data(), environ))
    return execFailure(path, error);
  return pid;
}

}  // namespace vantrel::daemon
