// The notification socket: which names it accepts, and what reaches the
// manager's end.

#include "supervision/notify_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace vantrel::supervision {
namespace {

// Checks the notification socket from two sides: a table of names is run through notifyAddress,
// then messages sent by NotifySocket are read back from a socket the tests bind themselves.
// ManagerEnd gets its address from notifyAddress too, so a round trip alone could miss a mistake
// shared by both ends; the byte checks of the table cover that. A ManagerEnd has to be bound
// before the first send, since a datagram to an unbound name is lost.
struct NameCase {
  std::string name;
  bool accepted;
};

class Name : public ::testing::TestWithParam<NameCase> {};

TEST_P(Name, IsAPathOrAnAbstractNameThatFits) {
  const auto& c = GetParam();
  const auto to = notifyAddress(c.name);
  ASSERT_EQ(to.has_value(), c.accepted) << c.name;
  if (!to) {
    EXPECT_FALSE(NotifySocket(c.name).active()) << c.name;
    return;
  }
  EXPECT_EQ(to->address.sun_family, AF_UNIX);
  // The length counts the name's own bytes and no closing NUL: "@x" gives offsetof plus 2. In an
  // abstract name every counted byte is part of the name, so a longer length would address a
  // different socket.
  ASSERT_EQ(to->length, offsetof(sockaddr_un, sun_path) + c.name.size());
  // A path stands as it is; an abstract name begins with NUL instead of "@".
  std::string bytes(to->address.sun_path, c.name.size());
  if (c.name.front() == '@') {
    EXPECT_EQ(bytes[0], '\0');
    bytes[0] = '@';
  }
  EXPECT_EQ(bytes, c.name);
}

// The two long names meet at the limit: where sun_path holds 108 bytes, as on Linux, "/" with 107
// letters fills it and passes, and one letter more is refused. A lone "/" or "@" is refused, while
// one character after it is enough.
INSTANTIATE_TEST_SUITE_P(
    Table, Name,
    ::testing::Values(NameCase{"/run/systemd/notify", true},
                      NameCase{"@/org/freedesktop/systemd1/notify", true}, NameCase{"/x", true},
                      NameCase{"@x", true},
                      // As long as sun_path, without room for a NUL.
                      NameCase{"/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'p'), true},
                      NameCase{"/" + std::string(sizeof(sockaddr_un::sun_path), 'p'), false},
                      NameCase{"", false}, NameCase{"/", false}, NameCase{"@", false},
                      NameCase{"run/systemd/notify", false}, NameCase{"vsock:2:1234", false}));

// The manager's end: a datagram socket bound to a name of the test's own.
class ManagerEnd {
 public:
  explicit ManagerEnd(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    const auto to = notifyAddress(name);
    // Binding to a path creates a file there and fails if one exists, so each path needs a fresh
    // directory. Failure only leaves bound_ false; tests assert it before sending.
    bound_ = fd_ >= 0 && to &&
             ::bind(fd_, reinterpret_cast<const sockaddr*>(&to->address), to->length) == 0;
    timeval wait{5, 0};  // a lost datagram fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ManagerEnd(const ManagerEnd&) = delete;
  ManagerEnd& operator=(const ManagerEnd&) = delete;
  ~ManagerEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

  // The next datagram, or "(none)".
  std::string receive() {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // An empty datagram gives an empty string, so it stays distinct from a timeout.
    return n < 0 ? "(none)" : std::string(buffer.data(), static_cast<size_t>(n));
  }

  bool nothingQueued() {
    // MSG_DONTWAIT skips the five-second wait. Only EAGAIN counts as empty, so another error fails
    // the check; a datagram that is found is consumed.
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

 private:
  int fd_;
  bool bound_ = false;
};

// A directory of the test's own for a socket path, short enough for
// sun_path.
class SocketDir {
 public:
  SocketDir() {
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    std::string pattern = "/tmp/vantrel-notify-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  SocketDir(const SocketDir&) = delete;
  SocketDir& operator=(const SocketDir&) = delete;
  ~SocketDir() {
    ::unlink((path_ + "/notify").c_str());
    ::rmdir(path_.c_str());
  }
  std::string socketName() const { return path_ + "/notify"; }

 private:
  std::string path_;
};

TEST(NotifySocket, SendsEachMessageAsOneDatagramToAPathOrAnAbstractName) {
  SocketDir dir;
  // Abstract names are not tied to a directory, so the process id keeps parallel runs apart.
  const std::vector<std::string> names = {dir.socketName(),
                                          "@vantrel-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    ManagerEnd manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    const NotifySocket notify(name);
    ASSERT_TRUE(notify.active()) << name;
    notify.send("READY=1\nSTATUS=2 个代理已启动");
    notify.send("STOPPING=1");
    EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=2 个代理已启动") << name;
    EXPECT_EQ(manager.receive(), "STOPPING=1") << name;
    EXPECT_TRUE(manager.nothingQueued()) << name;
  }
}

TEST(NotifySocket, NobodyListeningIsNoFailureAndLeavesErrnoAlone) {
  SocketDir dir;
  const std::vector<std::string> names = {
      dir.socketName(), "@vantrel-notify-nobody-" + std::to_string(::getpid()), "relative"};
  for (const auto& name : names) {
    const NotifySocket notify(name);
    // Set after the constructor, so that only send can disturb it. The names cover a missing file,
    // an unbound abstract name and a name that is refused outright.
    errno = EINTR;
    notify.send("READY=1");
    EXPECT_EQ(errno, EINTR) << name;
  }
}

TEST(NotifySocket, FollowsTheEnvironment) {
  const std::string name = "@vantrel-notify-env-" + std::to_string(::getpid());
  ManagerEnd manager(name);
  ASSERT_TRUE(manager.bound());
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", name.c_str(), 1), 0);
  const NotifySocket named = NotifySocket::fromEnvironment();
  // Unset before the send, which shows that named kept the name it read earlier.
  ASSERT_EQ(::unsetenv("NOTIFY_SOCKET"), 0);
  EXPECT_FALSE(NotifySocket::fromEnvironment().active());
  named.send("READY=1");
  EXPECT_EQ(manager.receive(), "READY=1");
}

}  // namespace
}  // namespace vantrel::supervision
