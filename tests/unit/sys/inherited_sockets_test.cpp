// Which handed-in descriptors a forwarder may serve, and how each is given
// out.

#include "sys/inherited_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "ipv6_loopback.h"

namespace vantrel::sys {
namespace {

// Follows handed-in descriptors from the count to their owner: inheritedCount reads how many there
// are, inspectSocket accepts or declines one, and InheritedSockets holds the accepted ones until
// take gives them out or closeUnclaimed closes the rest. The socket tests use real sockets bound
// to port 0, so that the system picks free ports. Ownership is checked along the way: a declined
// descriptor stays open with the caller, and a taken one outlives the closing of the others.
TEST(InheritedSockets, CountIsTakenOnlyWhenMeantForThisProcessAndSane) {
  struct Case {
    const char* name;
    const char* pid;
    const char* fds;
    std::optional<size_t> count;
  };
  // 4096 is the largest count taken and 4097 the first declined. Both texts must be plain digits
  // from end to end, so a sign, a blank or a trailing character gives nullopt, and so does a count
  // of zero.
  const Case cases[] = {
      {"ours", "4242", "2", 2},
      {"the most we take", "4242", "4096", 4096},
      {"another process's", "4243", "2", std::nullopt},
      {"no pid", nullptr, "2", std::nullopt},
      {"no count", "4242", nullptr, std::nullopt},
      {"zero", "4242", "0", std::nullopt},
      {"huge", "4242", "4097", std::nullopt},
      {"beyond any integer", "4242", "99999999999999999999999", std::nullopt},
      {"negative", "4242", "-1", std::nullopt},
      {"signed", "4242", "+2", std::nullopt},
      {"trailing junk", "4242", "2x", std::nullopt},
      {"blank", "4242", " 2", std::nullopt},
      {"empty", "4242", "", std::nullopt},
      {"pid with junk", "4242 ", "2", std::nullopt},
      {"empty pid", "", "2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(inheritedCount(c.pid, c.fds, 4242), c.count) << c.name;
}

// With port 0 the system picks the port at bind, so the real address has to be read back with
// getsockname.
sockaddr_in loopback4(uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

sockaddr_in6 any6(uint16_t port = 0) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  return a;
}

// A descriptor made as a case needs it; -1 when the system cannot.
using Maker = std::function<int()>;

// The caller owns the descriptor returned. On -1 nothing is left open, whichever of the calls
// failed.
int bound(int family, int type, const void* address, socklen_t length, bool v6only = false,
          bool listening = false) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int flag = v6only ? 1 : 0;
  // Set both ways, since the default for a new IPv6 socket is a system setting. It has to come
  // before bind, because Linux refuses the change on a bound socket.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
  if (::bind(fd, static_cast<const sockaddr*>(address), length) != 0 ||
      (listening && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(InheritedSockets, OnlyServableSocketsPassTheInspection) {
  const auto v4 = loopback4();
  const auto v6 = any6();
  struct Case {
    const char* name;
    Maker make;
    bool passes;
    // Compared only for rows that pass; 0 in the others.
    int type;
  };
  const Case cases[] = {
      {"listening TCP", [&] { return bound(AF_INET, SOCK_STREAM, &v4, sizeof v4, false, true); },
       true, SOCK_STREAM},
      {"bound UDP", [&] { return bound(AF_INET, SOCK_DGRAM, &v4, sizeof v4); }, true, SOCK_DGRAM},
      {"dual-stack [::] TCP",
       [&] { return bound(AF_INET6, SOCK_STREAM, &v6, sizeof v6, false, true); }, true,
       SOCK_STREAM},
      {"IPv6-only [::] TCP: serves no IPv4",
       [&] { return bound(AF_INET6, SOCK_STREAM, &v6, sizeof v6, true, true); }, false, 0},
      {"IPv6-only [::] UDP", [&] { return bound(AF_INET6, SOCK_DGRAM, &v6, sizeof v6, true); },
       false, 0},
      {"TCP bound, not listening", [&] { return bound(AF_INET, SOCK_STREAM, &v4, sizeof v4); },
       false, 0},
      {"TCP neither bound nor listening", [] { return ::socket(AF_INET, SOCK_STREAM, 0); }, false,
       0},
      {"UDP not bound", [] { return ::socket(AF_INET, SOCK_DGRAM, 0); }, false, 0},
      {"UDP connected",
       [&] {
         const int fd = bound(AF_INET, SOCK_DGRAM, &v4, sizeof v4);
         // Nothing needs to listen on port 9: connecting a datagram socket only records its peer
         // and sends no packet.
         const auto to = loopback4(9);
         if (fd >= 0) ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
         return fd;
       },
       false, 0},
      {"a Unix socket",
       [] {
         // Its type is SOCK_DGRAM, as for the UDP row that passes, so a check of the type alone
         // would let it through.
         int pair[2];
         if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) return -1;
         ::close(pair[1]);
         return pair[0];
       },
       false, 0},
      {"a pipe",
       [] {
         int pipe[2];
         if (::pipe(pipe) != 0) return -1;
         ::close(pipe[1]);
         return pipe[0];
       },
       false, 0},
      {"SCTP, a stream socket that is not TCP",
       [&] {
         // Bound and listening on the same IPv4 address as the first row, and of type SOCK_STREAM
         // too; the protocol is what sets it apart.
         const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_SCTP);
         if (fd >= 0 && (::bind(fd, reinterpret_cast<const sockaddr*>(&v4), sizeof v4) != 0 ||
                         ::listen(fd, 8) != 0)) {
           ::close(fd);
           return -1;
         }
         return fd;
       },
       false, 0},
  };
  for (const auto& c : cases) {
    const int fd = c.make();
    if (fd < 0) {
      // SCTP may be missing from the kernel; IPv6 from the host.
      std::printf("skipped, the system cannot make it: %s\n", c.name);
      continue;
    }
    auto socket = inspectSocket(fd);
    EXPECT_EQ(socket.has_value(), c.passes) << c.name;
    if (socket) {
      EXPECT_EQ(socket->type, c.type) << c.name;
      // The descriptor has moved into the result under the same number, so the test does not close
      // it in this branch.
      EXPECT_EQ(socket->fd.get(), fd) << c.name;
    } else {
      // F_GETFD fails on a closed descriptor, so this shows that declining left it open. The test
      // still owns it and closes it itself.
      EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "left open: " << c.name;
      ::close(fd);
    }
  }
}

// Only for descriptors that pass the inspection, as the result is dereferenced either way.
// Ownership goes on to the caller.
InheritedSocket inspected(int fd) {
  auto socket = inspectSocket(fd);
  EXPECT_TRUE(socket.has_value());
  return std::move(*socket);
}

// Finds the port that the system chose. For IPv4 sockets only, since the buffer is a sockaddr_in.
sockaddr_in boundAddress(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return a;
}

TEST(InheritedSockets, EachSocketGoesOnceToItsTypeAndExactAddress) {
  const auto v4 = loopback4();
  const int tcpFd = bound(AF_INET, SOCK_STREAM, &v4, sizeof v4, false, true);
  const int udpFd = bound(AF_INET, SOCK_DGRAM, &v4, sizeof v4);
  ASSERT_GE(tcpFd, 0);
  ASSERT_GE(udpFd, 0);
  const sockaddr_in tcpAt = boundAddress(tcpFd);
  const sockaddr_in udpAt = boundAddress(udpFd);
  InheritedSockets sockets;
  sockets.add(inspected(tcpFd));
  sockets.add(inspected(udpFd));
  // The pointer refers to the argument itself, which must therefore outlive the take call.
  auto as = [](const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); };

  // Another port, another host, the other type: none of them.
  sockaddr_in otherPort = tcpAt;
  // The sum is done in host order, so 40000 becomes 40001. The cast wraps 65535 to 0, which is
  // still another port.
  otherPort.sin_port = htons(static_cast<uint16_t>(ntohs(tcpAt.sin_port) + 1));
  sockaddr_in otherHost = tcpAt;
  otherHost.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  // Same port again, but the IPv6 wildcard: it must not stand in for an IPv4 loopback address.
  const auto v6 = any6(ntohs(tcpAt.sin_port));
  EXPECT_FALSE(sockets.take(SOCK_STREAM, as(otherPort), sizeof otherPort).valid());
  EXPECT_FALSE(sockets.take(SOCK_STREAM, as(otherHost), sizeof otherHost).valid());
  EXPECT_FALSE(
      sockets.take(SOCK_STREAM, reinterpret_cast<const sockaddr*>(&v6), sizeof v6).valid());
  // TCP and UDP ports are chosen separately and may turn out equal. The TCP address would then be
  // the UDP socket's exact address too, and taking it would rightly succeed.
  if (tcpAt.sin_port != udpAt.sin_port) {
    EXPECT_FALSE(sockets.take(SOCK_DGRAM, as(tcpAt), sizeof tcpAt).valid());
  }
  // Failed takes must leave both sockets held.
  EXPECT_EQ(sockets.size(), 2u);

  UniqueFd tcp = sockets.take(SOCK_STREAM, as(tcpAt), sizeof tcpAt);
  EXPECT_EQ(tcp.get(), tcpFd);
  // bound() makes a blocking socket, so the flag must have been set between the inspection and
  // here.
  EXPECT_TRUE(::fcntl(tcp.get(), F_GETFL) & O_NONBLOCK) << "polled sockets do not block";
  EXPECT_FALSE(sockets.take(SOCK_STREAM, as(tcpAt), sizeof tcpAt).valid()) << "given out once";

  // Only the UDP socket is still held at this point, so it is the one that gets closed.
  sockets.closeUnclaimed();
  EXPECT_EQ(sockets.size(), 0u);
  EXPECT_FALSE(sockets.take(SOCK_DGRAM, as(udpAt), sizeof udpAt).valid());
  // udpFd is just a number by now. The check holds because nothing since the close has opened a
  // descriptor that could reuse it.
  EXPECT_LT(::fcntl(udpFd, F_GETFD), 0) << "the unclaimed one is closed";
  EXPECT_GE(::fcntl(tcp.get(), F_GETFD), 0) << "the taken one is its taker's";
}

TEST(InheritedSockets, AnIPv6SocketMatchesOnlyItsScopeToo) {
  if (!testing::ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  const int fd = bound(AF_INET6, SOCK_DGRAM, &at, sizeof at);
  ASSERT_GE(fd, 0);
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  InheritedSockets sockets;
  sockets.add(inspected(fd));
  sockaddr_in6 scoped = at;
  // Address and port stay the same, so the scope is the only reason left for a mismatch.
  scoped.sin6_scope_id = 1;
  // Tried while the socket is still held; after the successful take below it would fail in any
  // case and prove nothing.
  EXPECT_FALSE(
      sockets.take(SOCK_DGRAM, reinterpret_cast<const sockaddr*>(&scoped), sizeof scoped).valid());
  EXPECT_TRUE(sockets.take(SOCK_DGRAM, reinterpret_cast<const sockaddr*>(&at), sizeof at).valid());
}

}  // namespace
}  // namespace vantrel::sys
