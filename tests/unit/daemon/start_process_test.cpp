#include "daemon/start_process.h"
#include "cli/command_line.h"
#include "daemon/daemon.h"
#include "daemon/failure_line.h"
#include "sys/unique_fd.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantrel::daemon {
namespace {

using Args = std::vector<std::string>;

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

size_t openDescriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

// The exit status of a child of ours, -1 when it did not exit normally.
int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a shell check in a started process; its status 0 means it held.
int runCheck(const std::string& check, const std::string& zero = "sh") {
  auto started = startProcess("/bin/sh", {zero, "-c", check});
  if (!started) {
    ADD_FAILURE() << net::describe(started.failure());
    return -1;
  }
  return waitExit(started.value());
}

struct CheckCase {
  const char* name;
  std::string (*check)();
};

class StartProcessInherits : public ::testing::TestWithParam<CheckCase> {};

TEST_P(StartProcessInherits, AsTheNewInstanceShould) {
  const std::string check = GetParam().check();
  const size_t before = openDescriptors();
  EXPECT_EQ(runCheck(check), 0) << check;
  EXPECT_EQ(openDescriptors(), before) << "a descriptor of the start was left open";
}

std::string stdinCheck() {
  return R"sh([ "$(readlink /proc/$$/fd/0)" = /dev/null ])sh";
}
std::string stdoutCheck() {
  return "[ \"$(readlink /proc/$$/fd/1)\" = '" + readLink("/proc/self/fd/1") + "' ]";
}
std::string stderrCheck() {
  return "[ \"$(readlink /proc/$$/fd/2)\" = '" + readLink("/proc/self/fd/2") + "' ]";
}
// A descriptor of ours without close-on-exec still stays behind.
std::string descriptorCheck() {
  static const sys::UniqueFd inheritable(::open("/dev/zero", O_RDONLY));
  return "[ ! -e /proc/$$/fd/" + std::to_string(inheritable.get()) + " ] && [ ! -e /proc/$$/fd/3 ]";
}
std::string environmentCheck() {
  ::setenv("VANTREL_START_PROBE", "probe value", 1);
  return R"sh([ "$VANTREL_START_PROBE" = "probe value" ])sh";
}
std::string directoryCheck() {
  char cwd[PATH_MAX];
  return "[ \"$(pwd -P)\" = '" + std::string(::getcwd(cwd, sizeof cwd)) + "' ]";
}
std::string groupCheck() {
  return "[ \"$(cut -d' ' -f5,6 /proc/$$/stat)\" = '" + std::to_string(::getpgrp()) + " " +
         std::to_string(::getsid(0)) + "' ]";
}

INSTANTIATE_TEST_SUITE_P(Table, StartProcessInherits,
                         ::testing::Values(CheckCase{"StdinIsNullDevice", stdinCheck},
                                           CheckCase{"StdoutShared", stdoutCheck},
                                           CheckCase{"StderrShared", stderrCheck},
                                           CheckCase{"NoOtherDescriptor", descriptorCheck},
                                           CheckCase{"Environment", environmentCheck},
                                           CheckCase{"WorkingDirectory", directoryCheck},
                                           CheckCase{"SessionAndProcessGroup", groupCheck}),
                         [](const auto& test) { return test.param.name; });

// Argument 0 is the given text, not the path of the file started.
TEST(StartProcess, ArgumentZeroIsPassedAsGiven) {
  EXPECT_EQ(
      runCheck(
          R"sh([ "$(tr '\0' '|' </proc/$$/cmdline | cut -d'|' -f1,2)" = 'not-the-path|-c' ])sh",
          "not-the-path"),
      0);
}

// With standard input closed the null device would be opened as 0 itself;
// it must still end up as the child's standard input, and it must not fill
// a closed standard output either. Run in a child of the test so that the
// test's own descriptors stay as they are.
TEST(StartProcessDeathTest, ClosedStandardDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::close(0);
        ::_exit(runCheck(R"sh([ "$(readlink /proc/$$/fd/0)" = /dev/null ])sh"));
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::close(0);
        ::close(1);
        ::_exit(runCheck(
            R"sh([ "$(readlink /proc/$$/fd/0)" = /dev/null ] && [ ! -e /proc/$$/fd/1 ])sh"));
      },
      ::testing::ExitedWithCode(0), "");
}

class StartProcessFails : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vantrel-start-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::ofstream(root_ + "/plain") << "#!/bin/sh\n";
    ASSERT_EQ(::chmod((root_ + "/plain").c_str(), 0644), 0);
    std::ofstream(root_ + "/garbage") << "not a program\n";
    ASSERT_EQ(::chmod((root_ + "/garbage").c_str(), 0755), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  std::string root_;
};

TEST_F(StartProcessFails, WithTheSystemsDescription) {
  struct Case {
    std::string path;
    std::string nullDevice;
    std::string description;
  };
  const Case cases[] = {
      {"/nowhere/prog", "/dev/null", "fork/exec /nowhere/prog: no such file or directory"},
      {root_ + "/plain", "/dev/null", "fork/exec " + root_ + "/plain: permission denied"},
      {root_, "/dev/null", "fork/exec " + root_ + ": permission denied"},
      {root_ + "/garbage", "/dev/null", "fork/exec " + root_ + "/garbage: exec format error"},
      {"/bin/true", root_ + "/no-null", "open " + root_ + "/no-null: no such file or directory"},
  };
  for (const auto& c : cases) {
    const size_t before = openDescriptors();
    const auto started = startProcess(c.path, {"prog"}, c.nullDevice.c_str());
    ASSERT_FALSE(started.ok()) << c.path;
    if (started.ok()) waitExit(started.value());
    EXPECT_EQ(net::describe(started.failure()), c.description);
    EXPECT_EQ(openDescriptors(), before) << c.path;
  }
}

TEST(RelaunchFailureLine, DateTimeThenDescription) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* description;
    const char* line;
  };
  const Case cases[] = {
      {2024, 3, 5, 9, 7, 2, "x", "2024/03/05 09:07:02 无法启动新实例: x\n"},
      {1999, 12, 31, 23, 59, 59, "exec: \"a\": executable file not found in $PATH",
       "1999/12/31 23:59:59 无法启动新实例: exec: \"a\": executable file not found in $PATH\n"},
      {987, 1, 1, 0, 0, 0, "", "0987/01/01 00:00:00 无法启动新实例: \n"},
  };
  for (const auto& c : cases) {
    std::tm when{};
    when.tm_year = c.year - 1900;
    when.tm_mon = c.month - 1;
    when.tm_mday = c.day;
    when.tm_hour = c.hour;
    when.tm_min = c.minute;
    when.tm_sec = c.second;
    EXPECT_EQ(relaunchFailureLine(when, c.description), c.line);
  }
}

TEST(PlanRelaunch, ArgumentZeroUnchangedAndSwitchLeftOut) {
  struct Case {
    Args argv;
    const char* pathList;
    const char* program;
    Args relaunched;
  };
  const Case cases[] = {
      {{"/opt/v/vantrel", "-d"}, "", "/opt/v/vantrel", {"/opt/v/vantrel"}},
      {{"./vantrel", "-c", "-d", "-d"}, "/usr/bin", "./vantrel", {"./vantrel", "-c", "-d"}},
      {{"sh", "--d=1", "-c", "x.conf", "extra", "-d"},
       "/nowhere:/usr/bin",
       "/usr/bin/sh",
       {"sh", "-c", "x.conf", "extra"}},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv;
    for (const auto& a : c.argv) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const cli::CommandLine line = cli::parseCommandLine(Args(c.argv.begin() + 1, c.argv.end()));
    ASSERT_TRUE(line.daemon);
    const auto plan = planRelaunch(static_cast<int>(c.argv.size()), argv.data(), line, c.pathList);
    ASSERT_TRUE(plan.ok()) << net::describe(plan.failure());
    EXPECT_EQ(plan.value().program, c.program);
    EXPECT_EQ(plan.value().argv, c.relaunched);
  }
}

TEST(PlanRelaunch, NoProgramName) {
  const char* none[] = {nullptr};
  const char* empty[] = {"", "-d", nullptr};
  cli::CommandLine line;
  line.daemon = true;
  for (const auto& [argc, argv] : {std::pair{0, none}, std::pair{2, empty}}) {
    const auto plan = planRelaunch(argc, argv, line, "/usr/bin");
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(net::describe(plan.failure()), "exec: no program name given");
  }
}

constexpr const char* kDated =
    "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 无法启动新实例: ";

// A failed relaunch ends the process with status 1 and the dated line; it
// never goes on in the foreground.
TEST(DaemonDeathTest, FailedRelaunchEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cli::CommandLine line;
  line.daemon = true;
  char* none[] = {nullptr};
  EXPECT_EXIT(Daemon(0, none, line), ::testing::ExitedWithCode(1),
              std::string(kDated) + "exec: no program name given\n$");

  char missing[] = "/nowhere/vantrel";
  char flag[] = "-d";
  char* argv[] = {missing, flag, nullptr};
  EXPECT_EXIT(Daemon(2, argv, line), ::testing::ExitedWithCode(1),
              std::string(kDated) + "fork/exec /nowhere/vantrel: no such file or directory\n$");
}

}  // namespace
}  // namespace vantrel::daemon
