// A receive thread's take of a bound socket: what is queued is taken in one
// call, in order, each with its sender and cut to the buffer, never more
// than a batch, and with nothing queued the call returns at once.

#include "udp/datagram_receiver.h"
#include "bound_udp_socket.h"
#include "sys/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace vantrel::udp {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

struct Sender {
  Sender() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    EXPECT_EQ(::bind(fd.get(), any.data(), static_cast<socklen_t>(any.size())), 0);
    socklen_t length = static_cast<socklen_t>(address.capacity());
    EXPECT_EQ(::getsockname(fd.get(), address.data(), &length), 0);
    address.resize(length);
  }
  void send(size_t size, const udp::endpoint& to) const {
    const std::string data(size, 'x');
    ASSERT_EQ(::sendto(fd.get(), data.data(), data.size(), 0, to.data(),
                       static_cast<socklen_t>(to.size())),
              static_cast<ssize_t>(size));
  }
  sys::UniqueFd fd;
  udp::endpoint address;
};

struct QueuedCase {
  std::string name;
  std::vector<std::pair<int, size_t>> sends;  // (sender, size), in order
  std::vector<size_t> calls;                  // datagrams each receive takes
};

void PrintTo(const QueuedCase& c, std::ostream* os) {
  *os << c.name;
}

class Queued : public ::testing::TestWithParam<QueuedCase> {};

TEST_P(Queued, AreTakenInOrderWithTheirSendersAndCut) {
  const auto& c = GetParam();
  Bound bound;
  Sender senders[2];
  for (const auto& [who, size] : c.sends) senders[who].send(size, bound.local);
  DatagramReceiver receiver;
  size_t next = 0;
  for (size_t expected : c.calls) {
    auto taken = receiver.receive(bound.fd.get(), bound.local);
    ASSERT_TRUE(taken) << net::describe(taken.failure());
    ASSERT_EQ(taken.value(), expected);
    for (size_t i = 0; i < expected; ++i, ++next) {
      const auto& [who, size] = c.sends[next];
      EXPECT_EQ(receiver.sender(i), senders[who].address) << "datagram " << next;
      EXPECT_EQ(receiver.data(i).size(), std::min(size, kDatagramSize)) << "datagram " << next;
    }
  }
  auto rest = receiver.receive(bound.fd.get(), bound.local);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest.value(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Queued,
    ::testing::Values(QueuedCase{"one", {{0, 64}}, {1}},
                      QueuedCase{"two_senders_in_order", {{0, 1}, {1, 2}, {0, 3}}, {3}},
                      QueuedCase{"zero_length_and_cut", {{0, 0}, {1, 4096}, {0, 9000}}, {3}},
                      QueuedCase{"more_than_a_batch",
                                 std::vector<std::pair<int, size_t>>(kReceiveBatch + 3, {0, 8}),
                                 {kReceiveBatch, 3}}),
    [](const auto& param) { return param.param.name; });

// A socket handed in by a service manager may be blocking, and is the next
// instance's as well: the receive neither waits on it nor changes it.
TEST(Receive, NeverWaitsNorChangesTheSocket) {
  Bound bound;
  const int flags = ::fcntl(bound.fd.get(), F_GETFL);
  ASSERT_EQ(::fcntl(bound.fd.get(), F_SETFL, flags & ~O_NONBLOCK), 0);
  DatagramReceiver receiver;
  auto taken =
      std::async(std::launch::async, [&] { return receiver.receive(bound.fd.get(), bound.local); });
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
  auto result = taken.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result.value(), 0u);
  EXPECT_EQ(::fcntl(bound.fd.get(), F_GETFL), flags & ~O_NONBLOCK);
}

}  // namespace
}  // namespace vantrel::udp
