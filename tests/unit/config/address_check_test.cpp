// The address check of configured address texts and the host name rule.

#include "config/address_check.h"

#include <gtest/gtest.h>
#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vantrel::config {
namespace {

// Labels joined by dots, each of the given length, so that the whole name
// has exactly `total` bytes.
std::string nameOfLength(size_t total, size_t label) {
  std::string out;
  while (out.size() < total) {
    if (!out.empty()) out += '.';
    const size_t left = total - out.size();
    out.append(std::min(label, left), 'a');
  }
  return out;
}

struct Accepted {
  std::string address;
  std::string host;
  int port;
};

class AcceptedAddress : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedAddress, GivesHostAndPort) {
  const auto& c = GetParam();
  const auto parsed = parseAddress(c.address);
  ASSERT_TRUE(parsed) << net::describe(parsed.failure());
  EXPECT_EQ(parsed.value().text, c.address);
  EXPECT_EQ(parsed.value().host, c.host);
  EXPECT_EQ(parsed.value().port, c.port);
}

const std::string kName255 = nameOfLength(255, 63);
const std::string kLabel63(63, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedAddress,
    ::testing::Values(
        Accepted{"0.0.0.0:8080", "0.0.0.0", 8080}, Accepted{"127.0.0.1:1", "127.0.0.1", 1},
        Accepted{"255.255.255.255:65535", "255.255.255.255", 65535}, Accepted{"[::]:80", "::", 80},
        Accepted{"[::1]:65535", "::1", 65535}, Accepted{"[2001:db8::1]:53", "2001:db8::1", 53},
        Accepted{"[::ffff:192.0.2.1]:80", "::ffff:192.0.2.1", 80},
        Accepted{"[1:2:3:4:5:6:7:8]:80", "1:2:3:4:5:6:7:8", 80},
        Accepted{"[1:2:3:4:5:6:7::]:80", "1:2:3:4:5:6:7::", 80},
        Accepted{"[2001:DB8::A]:80", "2001:DB8::A", 80},
        Accepted{"[0000:0000:0000:0000:0000:0000:0000:0001]:80",
                 "0000:0000:0000:0000:0000:0000:0000:0001", 80},
        Accepted{"[1:2:3:4:5:6:1.2.3.4]:80", "1:2:3:4:5:6:1.2.3.4", 80},
        Accepted{"localhost:80", "localhost", 80}, Accepted{"a-b.c-1:80", "a-b.c-1", 80},
        Accepted{"[localhost]:80", "localhost", 80}, Accepted{"[192.0.2.1]:80", "192.0.2.1", 80},
        Accepted{"0.0.0.0:0080", "0.0.0.0", 80}, Accepted{"0.0.0.0:+80", "0.0.0.0", 80},
        Accepted{"host:000000000000000000001", "host", 1}, Accepted{"-a-.b-:80", "-a-.b-", 80},
        Accepted{"123:80", "123", 80},
        // Not IPv4 literals, but their labels are digits.
        Accepted{"256.1.1.1:80", "256.1.1.1", 80}, Accepted{"01.02.03.04:80", "01.02.03.04", 80},
        Accepted{"1.2.3:80", "1.2.3", 80}, Accepted{"1.2.3.4.5:80", "1.2.3.4.5", 80},
        Accepted{kName255 + ":80", kName255, 80}, Accepted{kLabel63 + ".b:80", kLabel63 + ".b", 80},
        Accepted{"[" + kLabel63 + "]:80", kLabel63, 80}));

// What the check hands on for the sockets: a literal as the address it
// names, so that no forwarder and no connection parses it again; a host
// name as no address, to be looked up at each use; and whether brackets
// were written, which steers the choice among a name's addresses.
struct Carried {
  std::string address;
  std::optional<std::string> literal;  // nullopt: a host name
  bool bracketed;
};

void PrintTo(const Carried& c, std::ostream* os) {
  *os << c.address;
}

class CarriedAddress : public ::testing::TestWithParam<Carried> {};

TEST_P(CarriedAddress, IsALiteralOrAName) {
  const auto& c = GetParam();
  const auto parsed = parseAddress(c.address);
  ASSERT_TRUE(parsed) << net::describe(parsed.failure());
  std::optional<asio::ip::address> expected;
  if (c.literal) expected = asio::ip::make_address(*c.literal);
  EXPECT_EQ(parsed.value().literal, expected);
  EXPECT_EQ(parsed.value().bracketed, c.bracketed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CarriedAddress,
    ::testing::Values(
        Carried{"0.0.0.0:8080", "0.0.0.0", false}, Carried{"127.0.0.1:1", "127.0.0.1", false},
        Carried{"[192.0.2.1]:80", "192.0.2.1", true}, Carried{"[::]:80", "::", true},
        Carried{"[2001:DB8::A]:80", "2001:db8::a", true},
        // Stays IPv6: a mapped address is not turned into its IPv4 one.
        Carried{"[::ffff:192.0.2.1]:80", "::ffff:192.0.2.1", true},
        Carried{"[1:2:3:4:5:6:1.2.3.4]:80", "1:2:3:4:5:6:102:304", true},
        Carried{"localhost:80", std::nullopt, false}, Carried{"[localhost]:80", std::nullopt, true},
        // Names whose labels are digits, not literals.
        Carried{"256.1.1.1:80", std::nullopt, false},
        Carried{"01.02.03.04:80", std::nullopt, false}, Carried{"1.2.3:80", std::nullopt, false},
        Carried{"123:80", std::nullopt, false}));

enum class Stage { split, port, host };

struct Refused {
  std::string address;
  Stage stage;
};

std::string expectedFailure(const Refused& c) {
  switch (c.stage) {
    case Stage::split:
      return "地址格式错误: " + c.address + " (格式应为 host:port)";
    case Stage::port:
      return "无效的端口号: " + c.address;
    case Stage::host:
      return "无效的主机名或 IP: " + c.address;
  }
  return {};
}

class RefusedAddress : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedAddress, FailsWithTheTextOfItsStage) {
  const auto& c = GetParam();
  const auto parsed = parseAddress(c.address);
  ASSERT_FALSE(parsed) << "accepted: " << c.address;
  EXPECT_EQ(net::describe(parsed.failure()), expectedFailure(c));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedAddress,
    ::testing::Values(
        // Split into host and port.
        Refused{"8080", Stage::split}, Refused{"", Stage::split}, Refused{"::1:80", Stage::split},
        Refused{"[::1]80", Stage::split}, Refused{"[::1]", Stage::split},
        Refused{"a[b]:80", Stage::split}, Refused{"[::1]]:80", Stage::split},
        Refused{"[[::1]:80", Stage::split}, Refused{"[::1:80", Stage::split},
        Refused{"]:80", Stage::split}, Refused{"a]:80", Stage::split},
        Refused{"[a]b:80", Stage::split}, Refused{"[a]:[80", Stage::split},
        Refused{"[a]:8]0", Stage::split}, Refused{"a:b:80", Stage::split},
        // The port.
        Refused{"host:", Stage::port}, Refused{"host:0", Stage::port},
        Refused{"host:00", Stage::port}, Refused{"host:65536", Stage::port},
        Refused{"host:99999999999999999999999", Stage::port}, Refused{"host:-1", Stage::port},
        Refused{"host:-0", Stage::port}, Refused{"host:+", Stage::port},
        Refused{"host:-", Stage::port}, Refused{"host:+-80", Stage::port},
        Refused{"host:++80", Stage::port}, Refused{"host:x80", Stage::port},
        Refused{"host:80x", Stage::port}, Refused{"host:8_0", Stage::port},
        Refused{"host: 80", Stage::port}, Refused{"host:80 ", Stage::port},
        Refused{"host:0x50", Stage::port}, Refused{"host:８０", Stage::port},
        Refused{"[::1]:", Stage::port},
        // The port is tested before the host.
        Refused{"my_host:0", Stage::port},
        // The host.
        Refused{":80", Stage::host}, Refused{"[]:80", Stage::host},
        Refused{"[fe80::1%eth0]:80", Stage::host}, Refused{"[fe80::1%1]:80", Stage::host},
        Refused{"127.0.0.1%lo:80", Stage::host}, Refused{"my_host:80", Stage::host},
        Refused{"a.b.:80", Stage::host}, Refused{".a:80", Stage::host},
        Refused{"a..b:80", Stage::host}, Refused{".:80", Stage::host},
        Refused{nameOfLength(256, 63) + ":80", Stage::host},
        Refused{std::string(64, 'a') + ":80", Stage::host},
        Refused{"b." + std::string(64, 'a') + ":80", Stage::host},
        Refused{"bücher.de:80", Stage::host}, Refused{"主机:80", Stage::host},
        Refused{"host :80", Stage::host}, Refused{" host:80", Stage::host},
        Refused{"ho st:80", Stage::host}, Refused{"a*b:80", Stage::host},
        Refused{"[1:2:3:4:5:6:7:8:9]:80", Stage::host}, Refused{"[12345::1]:80", Stage::host},
        Refused{"[::1::]:80", Stage::host}, Refused{"[:1::]:80", Stage::host},
        Refused{"[1::2:]:80", Stage::host}, Refused{"[::ffff:01.2.3.4]:80", Stage::host},
        Refused{"[::g]:80", Stage::host},
        // A NUL byte ends no literal: what stands behind it still counts.
        Refused{std::string("1.2.3.4\0junk:80", 15), Stage::host},
        Refused{std::string("[::1\0zz]:80", 11), Stage::host},
        Refused{std::string("host\0:80", 8), Stage::host}));

struct HostnameCase {
  std::string name;
  bool valid;
};

class Hostname : public ::testing::TestWithParam<HostnameCase> {};

TEST_P(Hostname, FollowsTheRule) {
  const auto& c = GetParam();
  EXPECT_EQ(isValidHostname(c.name), c.valid) << "name of " << c.name.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Hostname,
    ::testing::Values(
        HostnameCase{"localhost", true}, HostnameCase{"a", true}, HostnameCase{"A-Z.09", true},
        HostnameCase{"-", true}, HostnameCase{"-a.b-", true}, HostnameCase{"123", true},
        HostnameCase{"1.2.3.4", true}, HostnameCase{kName255, true},
        HostnameCase{nameOfLength(255, 1), true}, HostnameCase{kLabel63, true},
        HostnameCase{"a." + kLabel63 + ".b", true}, HostnameCase{"", false},
        HostnameCase{nameOfLength(256, 63), false}, HostnameCase{nameOfLength(256, 1), false},
        HostnameCase{std::string(64, 'a'), false}, HostnameCase{"a." + std::string(64, 'a'), false},
        HostnameCase{".", false}, HostnameCase{".a", false}, HostnameCase{"a.", false},
        HostnameCase{"a..b", false}, HostnameCase{"my_host", false}, HostnameCase{"a b", false},
        HostnameCase{"a\tb", false}, HostnameCase{"a%b", false}, HostnameCase{"a:b", false},
        HostnameCase{"::1", false}, HostnameCase{"bücher", false}, HostnameCase{"\xff", false},
        HostnameCase{std::string("a\0b", 3), false}, HostnameCase{"a/b", false},
        HostnameCase{"[a]", false}));

}  // namespace
}  // namespace vantrel::config
