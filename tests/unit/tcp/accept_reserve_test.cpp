// The reserve descriptor of an accept loop: out of descriptors, each pending
// connection is taken off the backlog and closed, one per call, so that the
// listener is no longer ready for it; the reserve is held again after each;
// with descriptors free again the next connection is accepted as usual.

#include "tcp/accept_reserve.h"
#include "sys/unique_fd.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vantrel::tcp {
namespace {

sys::UniqueFd listenOnLoopback(sockaddr_in& address) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return {};
  return fd;
}

sys::UniqueFd connectTo(const sockaddr_in& address) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {};
  return fd;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Takes every descriptor left under a limit a few above those in use, and
// gives them and the limit back when it goes.
class Exhaustion {
 public:
  Exhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(highestOpen() + 16);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    for (int fd; (fd = ::dup(0)) >= 0;) taken_.emplace_back(fd);
    exhausted_ = errno == EMFILE;
  }
  ~Exhaustion() {
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  Exhaustion(const Exhaustion&) = delete;
  Exhaustion& operator=(const Exhaustion&) = delete;

  bool exhausted() const { return exhausted_; }

 private:
  static int highestOpen() {
    sys::UniqueFd probe(::dup(0));
    return probe.get() + 64;  // above whatever the test opened before
  }
  rlimit saved_{};
  std::vector<sys::UniqueFd> taken_;
  bool exhausted_ = false;
};

TEST(AcceptReserve, OutOfDescriptorsEachPendingConnectionIsRefusedOnce) {
  sockaddr_in address{};
  sys::UniqueFd listener = listenOnLoopback(address);
  ASSERT_TRUE(listener.valid());
  AcceptReserve reserve;
  ASSERT_TRUE(reserve.held());
  constexpr int kPending = 3;
  std::vector<sys::UniqueFd> clients;
  for (int i = 0; i < kPending; ++i) clients.push_back(connectTo(address));
  for (const auto& client : clients) ASSERT_TRUE(client.valid());

  int failedWith = 0;
  std::vector<AcceptReserve::Refusal> outcomes;
  bool readyAfter = true;
  bool heldAfter = false;
  {
    Exhaustion exhaustion;
    ASSERT_TRUE(exhaustion.exhausted());
    failedWith = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC) < 0 ? errno : 0;
    for (int i = 0; i < kPending + 1; ++i)
      outcomes.push_back(reserve.refusePending(listener.get()));
    readyAfter = readable(listener.get());
    heldAfter = reserve.held();
  }
  EXPECT_TRUE(AcceptReserve::outOfDescriptors(failedWith)) << failedWith;
  using enum AcceptReserve::Refusal;
  EXPECT_EQ(outcomes, (std::vector<AcceptReserve::Refusal>{refused, refused, refused, nonePending}))
      << "one per pending connection";
  EXPECT_FALSE(readyAfter) << "the backlog still holds a connection";
  EXPECT_TRUE(heldAfter);
  // Each refused client sees its connection end without a byte.
  for (const auto& client : clients) {
    char byte;
    EXPECT_LE(::recv(client.get(), &byte, 1, 0), 0);
  }

  // Descriptors free again: the next connection is accepted.
  sys::UniqueFd next = connectTo(address);
  ASSERT_TRUE(next.valid());
  pollfd p{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  sys::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(accepted.valid());
}

TEST(AcceptReserve, OnlyALackOfDescriptorsCallsForIt) {
  for (int error : {EMFILE, ENFILE}) EXPECT_TRUE(AcceptReserve::outOfDescriptors(error)) << error;
  for (int error : {ECONNABORTED, EPROTO, ENOBUFS, ENOMEM, EINTR, EAGAIN})
    EXPECT_FALSE(AcceptReserve::outOfDescriptors(error)) << error;
}

}  // namespace
}  // namespace vantrel::tcp
