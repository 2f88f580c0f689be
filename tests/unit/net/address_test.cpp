// How resolved socket addresses are printed.

#include "net/address.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <string>

namespace vantrel::net {
namespace {

struct RenderCase {
  std::string literal;  // parsed with the system's parser
  uint16_t port;
  std::string rendered;
};

class Render : public ::testing::TestWithParam<RenderCase> {};

TEST_P(Render, FollowsTheTextForm) {
  const auto& c = GetParam();
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(c.literal, ec);
  ASSERT_FALSE(ec) << c.literal;
  EXPECT_EQ(renderAddress(address, c.port), c.rendered);
  const std::string host = c.rendered.substr(0, c.rendered.rfind(':'));
  EXPECT_EQ("[" + renderHost(address) + "]", host.front() == '[' ? host : "[" + host + "]");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Render,
    ::testing::Values(RenderCase{"0.0.0.0", 0, "0.0.0.0:0"},
                      RenderCase{"127.0.0.1", 80, "127.0.0.1:80"},
                      RenderCase{"255.255.255.255", 65535, "255.255.255.255:65535"},
                      RenderCase{"10.0.20.3", 8080, "10.0.20.3:8080"},
                      // IPv4-mapped addresses read as IPv4.
                      RenderCase{"::ffff:192.0.2.1", 53, "192.0.2.1:53"},
                      RenderCase{"::FFFF:7f00:1", 1, "127.0.0.1:1"},
                      RenderCase{"::ffff:0.0.0.0", 9, "0.0.0.0:9"},
                      // IPv4-compatible and translated forms stay IPv6.
                      RenderCase{"::192.0.2.1", 80, "[::c000:201]:80"},
                      RenderCase{"::ffff:0:192.0.2.1", 80, "[::ffff:0:c000:201]:80"},
                      RenderCase{"::", 80, "[::]:80"}, RenderCase{"::1", 65535, "[::1]:65535"},
                      RenderCase{"1::", 1, "[1::]:1"},
                      // Leading zeros go, hex digits are small.
                      RenderCase{"2001:0DB8:0000:0000:0000:0000:0000:000A", 53, "[2001:db8::a]:53"},
                      RenderCase{"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", 1,
                                 "[abcd:ef01:2345:6789:abcd:ef01:2345:6789]:1"},
                      // The longest run of zero groups is shortened, the first of equal
                      // runs when there is a tie; one zero group stays "0".
                      RenderCase{"2001:db8:0:0:1:0:0:0", 80, "[2001:db8:0:0:1::]:80"},
                      RenderCase{"2001:0:0:1:0:0:0:1", 80, "[2001:0:0:1::1]:80"},
                      RenderCase{"2001:db8:0:0:1:0:0:1", 80, "[2001:db8::1:0:0:1]:80"},
                      RenderCase{"1:0:0:2:0:0:3:4", 80, "[1::2:0:0:3:4]:80"},
                      RenderCase{"2001:db8:0:1:1:1:1:1", 80, "[2001:db8:0:1:1:1:1:1]:80"},
                      RenderCase{"0:1:2:3:4:5:6:7", 80, "[0:1:2:3:4:5:6:7]:80"},
                      RenderCase{"1:2:3:4:5:6:7:0", 80, "[1:2:3:4:5:6:7:0]:80"},
                      RenderCase{"1:0:2:0:3:0:4:0", 80, "[1:0:2:0:3:0:4:0]:80"},
                      RenderCase{"0:0:1:2:3:4:5:6", 80, "[::1:2:3:4:5:6]:80"},
                      RenderCase{"1:2:3:4:5:6:0:0", 80, "[1:2:3:4:5:6::]:80"},
                      RenderCase{"0:0:0:0:0:0:0:1", 80, "[::1]:80"},
                      RenderCase{"1:0:0:0:0:0:0:0", 80, "[1::]:80"},
                      RenderCase{"0:0:0:1:0:0:0:0", 80, "[0:0:0:1::]:80"},
                      RenderCase{"fe80::1:2", 80, "[fe80::1:2]:80"}));

// The zone follows the host after "%": the interface name where the index
// names one, else the number.
TEST(RenderZone, FollowsTheHost) {
  const unsigned loopback = ::if_nametoindex("lo");
  if (loopback == 0) GTEST_SKIP() << "no loopback interface";
  struct {
    unsigned long scope;
    std::string rendered;
  } cases[] = {
      {0, "[fe80::1]:80"},
      {loopback, "[fe80::1%lo]:80"},
      {987654, "[fe80::1%987654]:80"},
  };
  for (const auto& c : cases) {
    asio::ip::address_v6 v6 = asio::ip::make_address_v6("fe80::1");
    v6.scope_id(static_cast<asio::ip::scope_id_type>(c.scope));
    EXPECT_EQ(renderAddress(asio::ip::address(v6), 80), c.rendered);
  }
}

TEST(RenderEndpoint, TakesAddressAndPort) {
  EXPECT_EQ(renderAddress(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 443)),
            "[::1]:443");
  EXPECT_EQ(renderAddress(asio::ip::udp::endpoint(asio::ip::make_address("::ffff:10.1.2.3"), 5353)),
            "10.1.2.3:5353");
}

}  // namespace
}  // namespace vantrel::net
