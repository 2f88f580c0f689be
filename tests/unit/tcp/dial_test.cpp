// Connecting to resolved addresses over loopback: the order of the attempts,
// the fallback to the other family, which failure is reported, and the
// settings of the connection made; and a configured target, whose literal
// is dialled without a lookup and whose name is looked up on every dial.

#include "tcp/dial.h"
#include "config/address_check.h"
#include "fail_on_throw.h"
#include "ipv6_loopback.h"
#include "net/address.h"
#include "net/failure.h"
#include "net/resolver_pool.h"
#include "runtime/event_loop.h"
#include "runtime/loop_driver.h"
#include "socket_option.h"
#include "sys/unique_fd.h"
#include "test_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <asio/co_spawn.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::tcp {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

enum class Family { v4, v6 };
// listening: accepts; refused: bound, never listening; silent: its accept
// queue is full, so SYNs to it go unanswered.
enum class Kind { listening, refused, silent };

struct Target {
  Family family;
  Kind kind;
};

using vantrel::testing::failOnThrow;
using vantrel::testing::intOption;
using vantrel::testing::ipv6Loopback;
using vantrel::testing::runLoopUntil;

// One loopback address that behaves as its kind says, for the test's span.
struct Endpoint {
  sys::UniqueFd socket;
  sys::UniqueFd filler;  // what fills a silent listener's queue
  tcp::endpoint address;
};

Endpoint makeEndpoint(const Target& t) {
  Endpoint e;
  const bool v6 = t.family == Family::v6;
  e.socket.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const tcp::endpoint any(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                             : asio::ip::address(asio::ip::address_v4::loopback()),
                          0);
  EXPECT_EQ(::bind(e.socket.get(), any.data(), static_cast<socklen_t>(any.size())), 0);
  tcp::endpoint bound = any;
  socklen_t len = static_cast<socklen_t>(bound.capacity());
  EXPECT_EQ(::getsockname(e.socket.get(), bound.data(), &len), 0);
  bound.resize(len);
  e.address = bound;
  if (t.kind == Kind::listening) {
    EXPECT_EQ(::listen(e.socket.get(), 16), 0);
  }
  if (t.kind == Kind::silent) {
    EXPECT_EQ(::listen(e.socket.get(), 0), 0);
    e.filler.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Blocking: done once the handshake is; the queue then holds one more
    // connection than the backlog of 0, and is full.
    EXPECT_EQ(::connect(e.filler.get(), bound.data(), static_cast<socklen_t>(bound.size())), 0);
  }
  return e;
}

asio::awaitable<void> dialInto(runtime::EventLoop& loop, std::vector<tcp::endpoint> endpoints,
                               std::chrono::milliseconds delay,
                               std::optional<net::Result<TcpSocket>>* out) {
  auto result = co_await dialAddresses(loop, std::move(endpoints), delay);
  out->emplace(std::move(result));
}

struct DialCase {
  std::string name;
  std::vector<Target> targets;  // in the resolver's order
  std::chrono::milliseconds fallbackDelay;
  int winner;  // index into targets; -1: every attempt fails
};

void PrintTo(const DialCase& c, std::ostream* os) {
  *os << c.name;
}

class Dial : public ::testing::TestWithParam<DialCase> {};

TEST_P(Dial, ConnectsToTheExpectedAddressOrReportsTheFirstFailure) {
  const auto& c = GetParam();
  for (const auto& t : c.targets)
    if (t.family == Family::v6 && !ipv6Loopback()) GTEST_SKIP() << "no IPv6 on loopback";

  std::vector<Endpoint> endpoints;
  std::vector<tcp::endpoint> addresses;
  for (const auto& t : c.targets) {
    endpoints.push_back(makeEndpoint(t));
    addresses.push_back(endpoints.back().address);
  }

  net::ResolverPool resolver;
  runtime::EventLoop loop(0, resolver);
  runtime::LoopDriver driver(loop);
  std::optional<net::Result<TcpSocket>> result;
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(loop.executor(), dialInto(loop, addresses, c.fallbackDelay, &result),
                 failOnThrow());
  const auto deadline = started + 20s;
  runLoopUntil(
      driver, [&] { return result.has_value(); }, deadline - std::chrono::steady_clock::now());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.has_value()) << "the dial did not end";

  const bool silentFirst = c.targets.front().kind == Kind::silent;
  // Every address of the first family refused: the fallback series starts
  // as soon as the last of them has failed, without waiting out the delay.
  bool firstFamilyRefused = true;
  for (const auto& t : c.targets)
    if (t.family == c.targets.front().family && t.kind != Kind::refused) firstFamilyRefused = false;
  if (c.winner < 0) {
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(net::describe(result->failure()),
              fmt::format("dial tcp {}: connect: connection refused",
                          net::renderAddress(addresses.front())));
    return;
  }
  ASSERT_TRUE(result->ok()) << net::describe(result->failure());
  TcpSocket& conn = result->value();
  EXPECT_EQ(remoteEndpoint(conn.fd()), addresses[static_cast<size_t>(c.winner)]);
  if (silentFirst) {
    EXPECT_GE(elapsed, c.fallbackDelay);
  }
  if (firstFamilyRefused) {
    EXPECT_LT(elapsed, c.fallbackDelay / 2);
  }
  // What every new connection gets when it is made.
  const int fd = conn.fd();
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
}

constexpr Target v4Listening{Family::v4, Kind::listening};
constexpr Target v4Refused{Family::v4, Kind::refused};
constexpr Target v4Silent{Family::v4, Kind::silent};
constexpr Target v6Listening{Family::v6, Kind::listening};
constexpr Target v6Refused{Family::v6, Kind::refused};
constexpr Target v6Silent{Family::v6, Kind::silent};

INSTANTIATE_TEST_SUITE_P(
    Table, Dial,
    ::testing::Values(
        DialCase{"OneAddress", {v4Listening}, 300ms, 0},
        DialCase{"SameFamilyTriedInOrder", {v4Refused, v4Refused, v4Listening}, 300ms, 2},
        // Refusals end the first family long before the delay would.
        DialCase{"Ipv6RefusedThenIpv4", {v6Refused, v4Listening}, 10000ms, 1},
        DialCase{"Ipv4RefusedThenIpv6", {v4Refused, v6Listening}, 10000ms, 1},
        DialCase{"Ipv6AllRefusedThenIpv4", {v6Refused, v6Refused, v4Listening}, 10000ms, 2},
        DialCase{"PrimaryThatAnswersWins", {v6Listening, v4Listening}, 1000ms, 0},
        // The second IPv4 address is a primary too, and answers before the
        // fallback series would begin.
        DialCase{"PrimariesBeforeFallbacks", {v4Refused, v6Listening, v4Listening}, 1000ms, 2},
        DialCase{"SilentIpv6FallsBackToIpv4", {v6Silent, v4Listening}, 100ms, 1},
        DialCase{"SilentIpv4FallsBackToIpv6", {v4Silent, v6Listening}, 100ms, 1},
        DialCase{"AllRefusedReportsTheFirstIpv6", {v6Refused, v4Refused}, 50ms, -1},
        DialCase{"AllRefusedReportsTheFirstIpv4", {v4Refused, v6Refused}, 50ms, -1},
        DialCase{"AllRefusedOneFamily", {v4Refused, v4Refused}, 50ms, -1}),
    [](const auto& p) { return p.param.name; });

// A loop whose lookups a test answers: "target.test" is the loopback
// address of the family asked for, every other name is unknown. The loop
// is made first, so that it goes last: a lookup thread may still be
// posting to it when the test has its outcome.
struct NamedLoop {
  explicit NamedLoop(Family answered) : family(answered) {}

  net::Addresses resolve(const std::string& name) {
    ++lookups;
    if (name != "target.test") return net::Failure::described("lookup " + name + ": no such host");
    return std::vector<asio::ip::address>{
        family == Family::v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                             : asio::ip::address(asio::ip::address_v4::loopback())};
  }

  runtime::EventLoop loop{0, resolver};
  runtime::LoopDriver driver{loop};
  Family family;
  std::atomic<int> lookups{0};
  net::ResolverPool resolver{{}, [this](const std::string& name) { return resolve(name); }};
};

asio::awaitable<void> dialTargetInto(runtime::EventLoop& loop, net::HostPort targetAddr,
                                     std::optional<net::Result<TcpSocket>>* out) {
  auto result = co_await dialTcp(loop, targetAddr);
  out->emplace(std::move(result));
}

struct TargetCase {
  std::string name;
  std::string format;  // the configured text; {} stands for the listener's port
  Family family;
  bool lookedUp;
  std::optional<std::string> failure;  // nullopt: connects to the listener
};

void PrintTo(const TargetCase& c, std::ostream* os) {
  *os << c.name;
}

class DialTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(DialTarget, LooksUpANameOnEveryDialAndALiteralNever) {
  const auto& c = GetParam();
  if (c.family == Family::v6 && !ipv6Loopback()) GTEST_SKIP() << "no IPv6 on loopback";
  const Endpoint listener = makeEndpoint({c.family, Kind::listening});
  const auto targetAddr =
      config::parseAddress(fmt::format(fmt::runtime(c.format), listener.address.port()));
  ASSERT_TRUE(targetAddr) << net::describe(targetAddr.failure());

  NamedLoop named(c.family);
  constexpr int kDials = 2;
  for (int i = 0; i < kDials; ++i) {
    std::optional<net::Result<TcpSocket>> result;
    asio::co_spawn(named.loop.executor(), dialTargetInto(named.loop, targetAddr.value(), &result),
                   [](std::exception_ptr error) {
                     if (error) std::rethrow_exception(error);
                   });
    named.driver.runUntil([&] { return result.has_value(); }, 20s);
    ASSERT_TRUE(result.has_value()) << "dial " << i << " did not end";
    if (c.failure) {
      ASSERT_FALSE(result->ok());
      EXPECT_EQ(net::describe(result->failure()), *c.failure);
    } else {
      ASSERT_TRUE(result->ok()) << net::describe(result->failure());
      EXPECT_EQ(remoteEndpoint(result->value().fd()), listener.address);
    }
  }
  EXPECT_EQ(named.lookups.load(), c.lookedUp ? kDials : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DialTarget,
    ::testing::Values(TargetCase{"Ipv4Literal", "127.0.0.1:{}", Family::v4, false, std::nullopt},
                      TargetCase{"Ipv6Literal", "[::1]:{}", Family::v6, false, std::nullopt},
                      TargetCase{"Ipv4LiteralInBrackets", "[127.0.0.1]:{}", Family::v4, false,
                                 std::nullopt},
                      TargetCase{"NameOfIpv4", "target.test:{}", Family::v4, true, std::nullopt},
                      TargetCase{"NameOfIpv6", "target.test:{}", Family::v6, true, std::nullopt},
                      TargetCase{"UnknownName", "missing.test:{}", Family::v4, true,
                                 "lookup missing.test: no such host"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace vantrel::tcp
