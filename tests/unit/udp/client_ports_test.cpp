// The process's own client ports: an open one is known in either form of
// an IPv4 address until its place goes; a closed one rests toward its own
// target only, for the rest and no longer, and at the bound the oldest
// closes are forgotten first.

#include "udp/client_ports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vantrel::udp {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using namespace std::chrono_literals;

udp::endpoint at(const char* host, uint16_t port) {
  return udp::endpoint(make_address(host), port);
}

const udp::endpoint kTarget = at("127.0.0.1", 53);

struct OwnCase {
  std::string name;
  udp::endpoint held;
  udp::endpoint sender;
  bool own;
};

void PrintTo(const OwnCase& c, std::ostream* os) {
  *os << c.name;
}

class Own : public ::testing::TestWithParam<OwnCase> {};

TEST_P(Own, KnowsAnOpenSocketUntilItsPlaceGoes) {
  const auto& c = GetParam();
  ClientPorts ports;
  {
    ClientPort port = ports.hold(c.held, kTarget);
    EXPECT_EQ(ports.own(c.sender), c.own);
    ClientPort moved = std::move(port);  // a move keeps it ours
    EXPECT_FALSE(port.held());
    EXPECT_EQ(ports.own(c.sender), c.own);
  }
  EXPECT_FALSE(ports.own(c.sender));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Own,
    ::testing::Values(
        OwnCase{"Same", at("127.0.0.1", 40000), at("127.0.0.1", 40000), true},
        OwnCase{"SeenMapped", at("127.0.0.1", 40000), at("::ffff:127.0.0.1", 40000), true},
        OwnCase{"HeldMapped", at("::ffff:127.0.0.1", 40000), at("127.0.0.1", 40000), true},
        OwnCase{"V6", at("::1", 40000), at("::1", 40000), true},
        OwnCase{"OtherPort", at("127.0.0.1", 40000), at("127.0.0.1", 40001), false},
        OwnCase{"OtherHost", at("127.0.0.1", 40000), at("127.0.0.2", 40000), false},
        OwnCase{"OtherFamily", at("127.0.0.1", 40000), at("::1", 40000), false}),
    [](const auto& p) { return p.param.name; });

struct RestCase {
  std::string name;
  udp::endpoint local;
  udp::endpoint target;
  std::chrono::milliseconds later;  // after the close
  bool resting;
};

void PrintTo(const RestCase& c, std::ostream* os) {
  *os << c.name;
}

class Rest : public ::testing::TestWithParam<RestCase> {};

TEST_P(Rest, AClosedPortRestsTowardItsTargetForTheRest) {
  const auto& c = GetParam();
  ClientPorts ports(kMostResting, 4s);
  ports.hold(at("127.0.0.1", 40000), kTarget).reset();
  const auto closed = ClientPorts::Clock::now();
  EXPECT_EQ(ports.resting(c.local, c.target, closed + c.later), c.resting);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rest,
    ::testing::Values(
        RestCase{"AtOnce", at("127.0.0.1", 40000), kTarget, 0ms, true},
        RestCase{"Mapped", at("::ffff:127.0.0.1", 40000), at("::ffff:127.0.0.1", 53), 0ms, true},
        RestCase{"NearlyOver", at("127.0.0.1", 40000), kTarget, 3900ms, true},
        RestCase{"Over", at("127.0.0.1", 40000), kTarget, 4100ms, false},
        RestCase{"OtherTarget", at("127.0.0.1", 40000), at("127.0.0.1", 54), 0ms, false},
        RestCase{"OtherPort", at("127.0.0.1", 40001), kTarget, 0ms, false}),
    [](const auto& p) { return p.param.name; });

// The rest runs from the client's last datagram: a socket idle for longer
// does not rest at all, nor one that never served a datagram.
TEST(Rest, RunsFromTheClientsLastDatagram) {
  ClientPorts ports(kMostResting, 4s);
  const auto now = ClientPorts::Clock::now();
  ports.hold(at("127.0.0.1", 40001), kTarget).restFrom(now - 5s);
  ports.hold(at("127.0.0.1", 40002), kTarget).restFrom(now - 1s);
  ports.hold(at("127.0.0.1", 40003), kTarget).restFrom({});
  EXPECT_FALSE(ports.resting(at("127.0.0.1", 40001), kTarget, now));
  EXPECT_TRUE(ports.resting(at("127.0.0.1", 40002), kTarget, now + 2900ms));
  EXPECT_FALSE(ports.resting(at("127.0.0.1", 40002), kTarget, now + 3100ms));
  EXPECT_FALSE(ports.resting(at("127.0.0.1", 40003), kTarget, now));
}

TEST(Rest, AnOpenPortDoesNotRest) {
  ClientPorts ports;
  ClientPort port = ports.hold(at("127.0.0.1", 40000), kTarget);
  EXPECT_FALSE(ports.resting(at("127.0.0.1", 40000), kTarget));
}

// Five closes with room for three: the two oldest are forgotten, and a
// port closed twice keeps its later close when the earlier one goes.
TEST(Rest, AtTheBoundTheOldestCloseIsForgotten) {
  ClientPorts ports(3, 1h);
  auto close = [&](int port) {
    ports.hold(at("127.0.0.1", static_cast<uint16_t>(port)), kTarget).reset();
  };
  for (int port : {40001, 40002, 40001, 40003, 40004}) close(port);
  EXPECT_EQ(ports.restingCount(), 3u);
  std::vector<bool> resting;
  for (int port : {40001, 40002, 40003, 40004})
    resting.push_back(ports.resting(at("127.0.0.1", static_cast<uint16_t>(port)), kTarget));
  EXPECT_EQ(resting, (std::vector<bool>{true, false, true, true}));
}

TEST(Rest, NoRoomKeepsNothingAside) {
  ClientPorts ports(0, 1h);
  ports.hold(at("127.0.0.1", 40000), kTarget).reset();
  EXPECT_FALSE(ports.resting(at("127.0.0.1", 40000), kTarget));
  EXPECT_FALSE(ports.own(at("127.0.0.1", 40000)));
}

}  // namespace
}  // namespace vantrel::udp
