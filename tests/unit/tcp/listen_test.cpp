// Opening a forwarder's listener: the backlog, the family and settings of
// the socket for each kind of address text, and the words of a failure.

#include "tcp/listen.h"
#include "config/address_check.h"
#include "fail_on_throw.h"
#include "ipv6_loopback.h"
#include "net/address.h"
#include "net/dual_stack.h"
#include "net/failure.h"
#include "runtime/event_loop.h"
#include "socket_option.h"
#include "sys/unique_fd.h"
#include "tcp/connection.h"
#include "test_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <asio/co_spawn.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>

namespace vantrel::tcp {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

using vantrel::testing::failOnThrow;
using vantrel::testing::intOption;
using vantrel::testing::ipv6Loopback;

// The lowest port the kernel hands out for port 0 and for connect().
int ephemeralLow() {
  // This stands when the file cannot be opened or does not begin with a positive number.
  int low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    int value = 0;
    // The file holds the low and the high end of the range; one %d takes the low end.
    if (std::fscanf(f, "%d", &value) == 1 && value > 0) low = value;
    std::fclose(f);
  }
  return low;
}

// True when nothing holds the port on any address of the family.
bool wildcardBindable(int family, uint16_t port) {
  // The descriptor closes on every return, which releases the port again before the caller binds
  // it. A socket that cannot be made counts as a port in use.
  sys::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // With this off, the IPv6 wildcard claims the port for IPv4 as well, as a dual-stack listener
  // does. It has to be set before bind.
  const int off = 0;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  sa6.sin6_port = htons(port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa6), sizeof sa6) == 0;
}

// A port free on every address a moment ago. It comes from below the
// ephemeral range: a port handed out for port 0 can be handed out again at
// once as the local port of a connection made by a test running beside this
// one, and a listen on the wildcard address then fails.
uint16_t freePort() {
  const int high = ephemeralLow();
  // With a low end of 32768 the pick runs from 10000 to 32767. With 11000 or less, too few ports
  // would lie above 10000, so the pick starts at 1024.
  const int low = high > 11000 ? 10000 : 1024;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> range(low, high - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<uint16_t>(range(pick));
    if (!wildcardBindable(AF_INET, port)) continue;
    // Without IPv6 this probe could fail for every port and leave none to return, so it is made
    // only where IPv6 works.
    if (ipv6Loopback() && !wildcardBindable(AF_INET6, port)) continue;
    return port;
  }
  // No port was found in 200 tries; the caller must check for 0.
  return 0;
}

// The address comes by value, so it lives in the coroutine's frame across the wait.
asio::awaitable<void> listenInto(runtime::EventLoop& loop, net::HostPort listenAddr,
                                 std::optional<net::Result<sys::UniqueFd>>* out) {
  auto result = co_await listenTcp(loop, listenAddr);
  // Filling the optional, with a success or a failure alike, is what ends the wait in listenOn.
  out->emplace(std::move(result));
}

// Runs the asynchronous listen to its end on the test's loop. The optional stays empty when the
// text does not parse or 20 s pass, so callers check it before they look at the result inside.
std::optional<net::Result<sys::UniqueFd>> listenOn(TestLoop& test, const std::string& text) {
  std::optional<net::Result<sys::UniqueFd>> result;
  auto address = config::parseAddress(text);
  EXPECT_TRUE(address) << text;
  // EXPECT_TRUE records a failure but goes on, so the empty address must be stopped here.
  if (!address) return result;
  asio::co_spawn(test.get_executor(), listenInto(test.loop, std::move(*address), &result),
                 failOnThrow());
  test.runUntil([&] { return result.has_value(); }, 20s);
  return result;
}

TEST(ListenBacklog, IsTheSystemMaximumAndPositive) {
  int expected = 128;
  if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    long value = 0;
    if (std::fscanf(f, "%ld", &value) == 1 && value > 0) expected = static_cast<int>(value);
    std::fclose(f);
  }
  EXPECT_GT(listenBacklog(), 0);
  EXPECT_EQ(listenBacklog(), expected);
}

struct ListenCase {
  std::string host;  // as written before ":port"
  bool needsIpv6;
  int family;           // of the listening socket
  std::string boundTo;  // its local address, without the port
  int v6only;           // -1: not looked at
};

void PrintTo(const ListenCase& c, std::ostream* os) {
  *os << c.host;
}

class Listen : public ::testing::TestWithParam<ListenCase> {};

TEST_P(Listen, OpensOneSocketOfTheRightKind) {
  const auto& c = GetParam();
  if (c.needsIpv6 && !ipv6Loopback()) GTEST_SKIP() << "no IPv6 on loopback";
  const bool unspecified = c.host == "0.0.0.0" || c.host == "[::]";
  // Both wildcard texts are expected to give one IPv6 socket that also takes IPv4, which needs a
  // dual-stack host.
  if (unspecified && c.family == AF_INET6 && !net::unspecifiedUsesDualStack())
    GTEST_SKIP() << "no IPv4-mapped addresses here";
  const uint16_t port = freePort();
  ASSERT_NE(port, 0);

  TestLoop loop;
  auto result = listenOn(loop, fmt::format("{}:{}", c.host, port));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << net::describe(result->failure());
  // Borrowed: result owns the descriptor and keeps it open for the checks below.
  const int fd = result->value().get();

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  EXPECT_EQ(ss.ss_family, c.family);
  const auto local = localEndpoint(fd);
  EXPECT_EQ(local.address().to_string(), c.boundTo);
  EXPECT_EQ(local.port(), port);
  // This reads 1 only once listen() has been called; a socket that is merely bound gives 0.
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  // Were it on, another socket with the option could share the port instead of failing to bind.
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEPORT), 0);
  if (c.v6only >= 0) {
    EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_V6ONLY), c.v6only);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Listen,
                         ::testing::Values(ListenCase{"127.0.0.1", false, AF_INET, "127.0.0.1", -1},
                                           ListenCase{"[::1]", true, AF_INET6, "::1", -1},
                                           ListenCase{"0.0.0.0", false, AF_INET6, "::", 0},
                                           ListenCase{"[::]", true, AF_INET6, "::", 0},
                                           ListenCase{"localhost", false, AF_INET, "127.0.0.1",
                                                      -1}),
                         [](const auto& p) {
                           // gtest takes only letters, digits and underscores in a name, and each
                           // must be unique: "[::1]" becomes "___1_" and "[::]" becomes "____".
                           std::string name;
                           for (char ch : p.param.host)
                             name += (std::isalnum(static_cast<unsigned char>(ch)) != 0) ? ch : '_';
                           return name;
                         });

TEST(Listen, AddressInUseNamesTheAddressAndTheCall) {
  TestLoop loop;
  sys::UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  // The bind above left the port at 0, so the kernel chose one; getsockname writes it into sa for
  // the text.
  socklen_t len = sizeof sa;
  ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const auto text = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));

  auto result = listenOn(loop, text);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  // The words give the address as written, then the call that failed, which is bind and not
  // listen.
  EXPECT_EQ(net::describe(result->failure()),
            fmt::format("listen tcp {}: bind: address already in use", text));
}

}  // namespace
}  // namespace vantrel::tcp
