// Opening a forwarder's sockets: which resolved address is taken, where the
// bound socket is bound, the settings of both kinds of socket, and the
// words of their failures.

#include "udp/udp_open.h"
#include "config/address_check.h"
#include "fail_on_throw.h"
#include "ipv6_loopback.h"
#include "net/dual_stack.h"
#include "net/failure.h"
#include "socket_option.h"
#include "sys/unique_fd.h"
#include "test_loop.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::udp {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

using vantrel::testing::failOnThrow;
using vantrel::testing::intOption;
using vantrel::testing::ipv6Loopback;

// One row for pickAddress: the resolved addresses in the order they are offered, whether the host
// was bracketed, and the address expected back. Addresses are kept as text, so a row reads the way
// an operator would write it.
struct PickCase {
  std::string name;
  std::vector<std::string> addresses;
  bool bracketed;
  std::string chosen;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name on failure
// instead of the struct's raw bytes.
void PrintTo(const PickCase& c, std::ostream* os) {
  *os << c.name;
}

class Pick : public ::testing::TestWithParam<PickCase> {};

TEST_P(Pick, TakesThePreferredFamilyElseTheFirst) {
  const auto& c = GetParam();
  std::vector<asio::ip::address> addresses;
  // Parsing keeps the row's order, which matters because the first address of the wanted family
  // wins, and the first of the list when that family is absent.
  for (const auto& a : c.addresses) addresses.push_back(make_address(a));
  EXPECT_EQ(pickAddress(addresses, c.bracketed), make_address(c.chosen));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pick,
    ::testing::Values(
        PickCase{"FirstIpv4AfterIpv6", {"::1", "10.0.0.1", "10.0.0.2"}, false, "10.0.0.1"},
        PickCase{"OnlyIpv6TakesTheFirst", {"2001:db8::2", "::1"}, false, "2001:db8::2"},
        PickCase{"BracketedTakesFirstIpv6", {"10.0.0.1", "::1", "2001:db8::1"}, true, "::1"},
        PickCase{"BracketedOnlyIpv4TakesTheFirst", {"10.0.0.2", "10.0.0.1"}, true, "10.0.0.2"},
        PickCase{"MappedCountsAsIpv6", {"::ffff:10.0.0.9", "10.0.0.1"}, true, "::ffff:10.0.0.9"},
        PickCase{"SingleAddress", {"127.0.0.1"}, true, "127.0.0.1"}));

// The dual-stack answer is a column here, not asked of the host, so both halves of the table are
// checked on whatever machine runs them.
struct BindCase {
  std::string local;
  bool dualStack;
  std::string boundTo;
};

void PrintTo(const BindCase& c, std::ostream* os) {
  *os << c.local << (c.dualStack ? " dual-stack" : " separate stacks");
}

class BindPlace : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindPlace, FollowsTheFamilyTable) {
  const auto& c = GetParam();
  // The same port goes in and is expected out: only the address may change.
  const udp::endpoint bound = bindEndpoint(udp::endpoint(make_address(c.local), 5353), c.dualStack);
  EXPECT_EQ(bound, udp::endpoint(make_address(c.boundTo), 5353));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BindPlace,
    ::testing::Values(BindCase{"0.0.0.0", true, "::"}, BindCase{"::", true, "::"},
                      BindCase{"0.0.0.0", false, "0.0.0.0"}, BindCase{"::", false, "::"},
                      BindCase{"127.0.0.1", true, "127.0.0.1"},
                      BindCase{"127.0.0.1", false, "127.0.0.1"}, BindCase{"::1", true, "::1"},
                      BindCase{"::ffff:127.0.0.1", true, "::ffff:127.0.0.1"}));

// The storage starts zeroed, so a failed getsockname yields AF_UNSPEC, which no row expects, and
// the comparison fails instead of reading garbage.
int familyOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family;
}

struct SocketCase {
  std::string address;  // bound on, or connected to
  bool needsIpv6;
  int family;
};

void PrintTo(const SocketCase& c, std::ostream* os) {
  *os << c.address;
}

class ListenerSettings : public ::testing::TestWithParam<SocketCase> {};

TEST_P(ListenerSettings, BroadcastOnReuseOffDualStackOn) {
  const auto& c = GetParam();
  if (c.needsIpv6 && !ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  TestLoop io;
  // Port 0 lets the kernel choose a free port, so runs side by side do not collide. The last check
  // then shows that localAddress() reports the chosen port and not the 0 asked for.
  const udp::endpoint local(make_address(c.address), 0);
  auto bound = bindListener(io, local);
  ASSERT_TRUE(bound.ok()) << net::describe(bound.failure());
  const int fd = bound.value()->nativeHandle();
  EXPECT_EQ(familyOf(fd), c.family);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_BROADCAST), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEPORT), 0);
  // Binding a specific IPv6 address makes the kernel set IPv6-only itself;
  // on [::] the setting shows as made.
  if (c.family == AF_INET6 && bound.value()->localAddress().address().is_unspecified()) {
    EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
  }
  EXPECT_NE(bound.value()->localAddress().port(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListenerSettings,
    ::testing::Values(SocketCase{"127.0.0.1", false, AF_INET}, SocketCase{"::1", true, AF_INET6},
                      SocketCase{"0.0.0.0", false,
                                 net::unspecifiedUsesDualStack() ? AF_INET6 : AF_INET},
                      SocketCase{"::", true, AF_INET6}));

// A peer the client sockets connect to.
udp::endpoint peerOn(const std::string& host, sys::UniqueFd& holder) {
  const auto address = make_address(host);
  // The caller's holder owns the peer socket and keeps its port taken. It has to outlive the use
  // of the returned endpoint, or another socket could get that port.
  holder =
      sys::UniqueFd(::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  udp::endpoint endpoint(address, 0);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
  // in a function that returns one.
  EXPECT_EQ(::bind(holder.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())), 0);
  // bind takes the length of the address in use, while getsockname needs the room available. Hence
  // size() above and capacity() here, with resize() applying the length the kernel wrote.
  socklen_t len = static_cast<socklen_t>(endpoint.capacity());
  ::getsockname(holder.get(), endpoint.data(), &len);
  endpoint.resize(len);
  return endpoint;
}

class ClientSettings : public ::testing::TestWithParam<SocketCase> {};

TEST_P(ClientSettings, ConnectedWithTheTargetsFamily) {
  const auto& c = GetParam();
  if (c.needsIpv6 && !ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  TestLoop io;
  sys::UniqueFd peer;
  const udp::endpoint target = peerOn(c.address, peer);
  auto dialed = dialTarget(io, target);
  ASSERT_TRUE(dialed.ok()) << net::describe(dialed.failure());
  const auto& socket = *dialed.value();
  const int fd = socket.nativeHandle();
  EXPECT_EQ(familyOf(fd), c.family);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_BROADCAST), 1);
  // Connecting leaves the IPv6-only setting as it was made, unlike binding to a specific address,
  // so it can be checked even for ::1.
  if (c.family == AF_INET6) {
    EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
  }
  ASSERT_TRUE(socket.remoteAddress().has_value());
  EXPECT_EQ(*socket.remoteAddress(), target);
  EXPECT_NE(socket.localAddress().port(), 0);
  EXPECT_EQ(socket.localAddress().address(), target.address());  // loopback to loopback
  // What the socket names without asking is what the system says.
  udp::endpoint local, peerAddr;
  socklen_t length = static_cast<socklen_t>(local.capacity());
  ASSERT_EQ(::getsockname(fd, local.data(), &length), 0);
  local.resize(length);
  // getsockname overwrote the length with what it used, so it is set to the full capacity again
  // before the next call.
  length = static_cast<socklen_t>(peerAddr.capacity());
  ASSERT_EQ(::getpeername(fd, peerAddr.data(), &length), 0);
  peerAddr.resize(length);
  EXPECT_EQ(socket.localAddress(), local);
  EXPECT_EQ(*socket.remoteAddress(), peerAddr);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientSettings,
                         ::testing::Values(SocketCase{"127.0.0.1", false, AF_INET},
                                           SocketCase{"::1", true, AF_INET6}));

// A port held by another socket, even one that allows reuse, cannot be
// bound: the forwarder sets no reuse option of its own.
TEST(ListenerFailure, PortInUse) {
  sys::UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  udp::endpoint taken(make_address("127.0.0.1"), 0);
  ASSERT_EQ(::bind(holder.get(), taken.data(), static_cast<socklen_t>(taken.size())), 0);
  // The bind above asked for port 0. The real port must be read back, or the listener would be
  // given 0 too and would succeed on some other port.
  socklen_t len = static_cast<socklen_t>(taken.capacity());
  ::getsockname(holder.get(), taken.data(), &len);

  TestLoop io;
  auto bound = bindListener(io, taken);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(net::describe(bound.failure()),
            fmt::format("listen udp 127.0.0.1:{}: bind: address already in use", taken.port()));
}

// Lowers the soft descriptor limit to the lowest free descriptor while it
// lives, so that the next descriptor the process asks for is refused.
class NoFreeDescriptor {
 public:
  // open returns the lowest free number, and the limit is one above the highest number allowed.
  // With 0 to 6 in use the probe gets 7, and a limit of 7 then refuses the next descriptor. An
  // early return leaves lowered_ false, so the destructor restores nothing.
  NoFreeDescriptor() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowestFree < 0) return;
    ::close(lowestFree);
    rlimit tight = saved_;
    // Only the soft limit moves. The hard one stays, so an unprivileged process can raise the soft
    // limit back afterwards.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~NoFreeDescriptor() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would restore the limit when it died, while the original still counted on it being low.
  NoFreeDescriptor(const NoFreeDescriptor&) = delete;
  NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;
  bool ok() const { return lowered_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

// With every descriptor in use, the client socket cannot be made.
TEST(ClientFailure, OutOfDescriptors) {
  TestLoop io;
  const udp::endpoint target(make_address("127.0.0.1"), 9);
  // The lambda bounds the life of the limit: the dial runs under it, and it is lifted before the
  // result is examined, so reporting a failure can open files again.
  auto dialed = [&] {
    const NoFreeDescriptor limit;
    EXPECT_TRUE(limit.ok());
    return dialTarget(io, target);
  }();
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(net::describe(dialed.failure()), "dial udp 127.0.0.1:9: socket: too many open files");
}

// In a network namespace of its own, with no interface up, no target can
// be reached. The namespace is the test thread's alone.
TEST(ClientFailure, NoRoute) {
  TestLoop io;
  std::optional<net::Result<std::shared_ptr<DeadlineSocket>>> dialed;
  bool isolated = false;
  // unshare moves only the calling thread, so the rest of the process keeps its network. The join
  // comes before isolated and dialed are read, which is why they need no lock.
  std::thread([&] {
    // Making a namespace usually needs privileges. A refusal leaves isolated false and the test is
    // skipped, not failed.
    if (::unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    dialed.emplace(dialTarget(io, udp::endpoint(make_address("10.1.2.3"), 53)));
  }).join();
  if (!isolated) GTEST_SKIP() << "cannot make a network namespace";
  ASSERT_TRUE(dialed.has_value());
  ASSERT_FALSE(dialed->ok());
  EXPECT_EQ(net::describe(dialed->failure()),
            "dial udp 10.1.2.3:53: connect: network is unreachable");
}

size_t openDescriptors() {
  size_t count = 0;
  // Walking the directory opens a descriptor that is itself listed. The count is therefore one too
  // high each time, which cancels out when two counts are compared.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A port that rests is given back and the socket connects again, from
// another port; after the last try the client is refused. No try takes a
// descriptor of its own.
struct RestingCase {
  std::string name;
  int resting;  // tries whose port rests
  bool dialed;
};

void PrintTo(const RestingCase& c, std::ostream* os) {
  *os << c.name;
}

class RestingPorts : public ::testing::TestWithParam<RestingCase> {};

TEST_P(RestingPorts, AreNotKept) {
  const auto& c = GetParam();
  TestLoop io;
  const udp::endpoint target(make_address("127.0.0.1"), 9);
  std::vector<udp::endpoint> asked;
  // Counted once the loop exists, so the loop's own descriptors belong to the baseline and only
  // those of the dial show up as a difference.
  const size_t before = openDescriptors();
  size_t most = 0;  // descriptors open during a try
  // The callback stands in for the check of resting ports and answers true while the port offered
  // rests. With resting at 2, the first two calls say true and the third false, so three ports are
  // asked about.
  auto dialed = dialTarget(io, target, [&](const udp::endpoint& local) {
    asked.push_back(local);
    most = std::max(most, openDescriptors());
    return static_cast<int>(asked.size()) <= c.resting;
  });
  // One more try than there are resting ports, up to the bound: with kMostPortTries resting, the
  // extra try is not made and the dial fails.
  EXPECT_EQ(asked.size(), static_cast<size_t>(std::min(c.resting + 1, kMostPortTries)));
  EXPECT_EQ(most, before + 1) << "a try took a descriptor of its own";
  ASSERT_EQ(dialed.ok(), c.dialed);
  if (c.dialed) {
    // The port kept must be the last one offered, the only one the callback did not call resting.
    EXPECT_EQ(dialed.value()->localAddress(), asked.back());
    EXPECT_EQ(openDescriptors(), before + 1);
  } else {
    EXPECT_EQ(net::describe(dialed.failure()),
              "dial udp 127.0.0.1:9: connect: address already in use");
    // A refused dial closes its socket, so the count returns to the baseline.
    EXPECT_EQ(openDescriptors(), before);
  }
}

// The last two rows sit on either side of the bound: a free port on the final permitted try still
// succeeds, and one more resting port refuses the client.
INSTANTIATE_TEST_SUITE_P(Table, RestingPorts,
                         ::testing::Values(RestingCase{"FirstFree", 0, true},
                                           RestingCase{"ThirdFree", 2, true},
                                           RestingCase{"LastFree", kMostPortTries - 1, true},
                                           RestingCase{"NoneFree", kMostPortTries, false}),
                         [](const auto& p) { return p.param.name; });

// Literals and the hosts file only: nothing here asks a name server.
struct ResolveCase {
  std::string text;
  std::string address;
  uint16_t port;
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << c.text;
}

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

// The address is taken by value, so it lives in the coroutine's frame across suspension. The
// resolver and out are references and must outlive the coroutine.
asio::awaitable<void> resolveInto(net::ResolverPool& resolver, net::HostPort address,
                                  std::optional<net::Result<udp::endpoint>>& out) {
  out.emplace(co_await resolveUdp(resolver, address));
}

TEST_P(Resolve, GivesAddressAndPort) {
  const auto& c = GetParam();
  TestLoop io;
  std::optional<net::Result<udp::endpoint>> resolved;
  auto address = config::parseAddress(c.text);
  ASSERT_TRUE(address);
  asio::co_spawn(io.get_executor(), resolveInto(io.resolver, std::move(*address), resolved),
                 failOnThrow());
  // The coroutine makes progress only while the loop runs here. The assertion after it tells a
  // result that never came from one that came as a failure.
  io.runUntil([&] { return resolved.has_value(); }, std::chrono::seconds(20));
  ASSERT_TRUE(resolved.has_value());
  ASSERT_TRUE(resolved->ok()) << net::describe(resolved->failure());
  EXPECT_EQ(resolved->value(), udp::endpoint(make_address(c.address), c.port));
}

// Port text is read as decimal whatever its leading zeros, so 0080 is 80. A mapped address keeps
// its IPv6 form, and unbracketed localhost gives the IPv4 loopback.
INSTANTIATE_TEST_SUITE_P(Table, Resolve,
                         ::testing::Values(ResolveCase{"127.0.0.1:53", "127.0.0.1", 53},
                                           ResolveCase{"[::1]:5353", "::1", 5353},
                                           ResolveCase{"0.0.0.0:0080", "0.0.0.0", 80},
                                           ResolveCase{"[::ffff:127.0.0.1]:1", "::ffff:127.0.0.1",
                                                       1},
                                           ResolveCase{"localhost:65535", "127.0.0.1", 65535}));

}  // namespace
}  // namespace vantrel::udp
