// A receive worker's blocking receive on a bound socket: what is queued is
// taken in one call, in order, each with its sender and cut to the buffer,
// never more than a batch; the time-out and a wake of its thread end a
// blocked receive, a wake loses and repeats no datagram, and leaves the
// socket receiving.

#include "sys/unique_fd.h"
#include "udp/datagram_receiver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::udp {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

struct Bound {
  Bound() {
    const udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd.get(), any.data(), static_cast<socklen_t>(any.size())), 0);
    socklen_t length = static_cast<socklen_t>(local.capacity());
    EXPECT_EQ(::getsockname(fd.get(), local.data(), &length), 0);
    local.resize(length);
  }
  sys::UniqueFd fd;
  udp::endpoint local;
};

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
  ASSERT_FALSE(prepareForWorkers(bound.fd.get(), 2s));
  Sender senders[2];
  for (const auto& [who, size] : c.sends) senders[who].send(size, bound.local);
  DatagramReceiver receiver(bound.fd.get(), bound.local);
  size_t next = 0;
  for (size_t expected : c.calls) {
    auto taken = receiver.receive();
    ASSERT_TRUE(taken) << net::describe(taken.failure());
    ASSERT_EQ(taken.value(), expected);
    for (size_t i = 0; i < expected; ++i, ++next) {
      const auto& [who, size] = c.sends[next];
      EXPECT_EQ(receiver.sender(i), senders[who].address) << "datagram " << next;
      EXPECT_EQ(receiver.data(i).size(), std::min(size, kDatagramSize)) << "datagram " << next;
    }
  }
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

TEST(Blocked, EndsAtTheTimeOut) {
  Bound bound;
  ASSERT_FALSE(prepareForWorkers(bound.fd.get(), 50ms));
  DatagramReceiver receiver(bound.fd.get(), bound.local);
  const auto start = std::chrono::steady_clock::now();
  auto taken = receiver.receive();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.failure().cause, net::NetErrc::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

// Wakes the thread until done is set, as the shutdown does: a wake that
// comes just before the thread blocks is lost.
void wakeUntil(std::thread& thread, const std::atomic<bool>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done.load() && std::chrono::steady_clock::now() < deadline) {
    wakeReceiver(thread.native_handle());
    std::this_thread::sleep_for(5ms);
  }
}

TEST(Blocked, EndsWhenWokenAndLeavesTheSocketAsItWas) {
  Bound bound;
  ASSERT_FALSE(prepareForWorkers(bound.fd.get(), 30s));
  std::atomic<bool> done{false};
  std::optional<net::Result<size_t>> first;
  std::optional<net::Result<size_t>> second;
  udp::endpoint from;
  Sender sender;
  std::thread receiving([&] {
    DatagramReceiver receiver(bound.fd.get(), bound.local);
    first.emplace(receiver.receive());
    done = true;
    // The socket goes on receiving: a wake does not shut it. (A wake sent
    // as done was set may still end one more receive.)
    do second.emplace(receiver.receive());
    while (*second && second->value() == 0);
    if (*second && second->value() == 1) from = receiver.sender(0);
  });
  wakeUntil(receiving, done);
  ASSERT_TRUE(done.load());
  sender.send(8, bound.local);
  receiving.join();
  ASSERT_TRUE(*first);
  EXPECT_EQ(first->value(), 0u);
  ASSERT_TRUE(*second) << net::describe(second->failure());
  EXPECT_EQ(second->value(), 1u);
  EXPECT_EQ(from, sender.address);
  // Nothing queued, and the receiving side still open: a shut one would
  // report the end (0) instead of waiting.
  char byte;
  EXPECT_EQ(::recv(bound.fd.get(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(Woken, WhileDatagramsComeLosesAndRepeatsNone) {
  constexpr uint32_t kCount = 3000;
  constexpr uint32_t kInFlight = 64;  // well inside the socket's buffer
  Bound bound;
  ASSERT_FALSE(prepareForWorkers(bound.fd.get(), 30s));
  std::atomic<uint32_t> taken{0};
  std::atomic<bool> stop{false};
  std::vector<uint32_t> seen;
  std::thread receiving([&] {
    DatagramReceiver receiver(bound.fd.get(), bound.local);
    while (!stop.load()) {
      auto got = receiver.receive();
      if (!got) return;
      for (size_t i = 0; i < got.value(); ++i) {
        uint32_t n = 0;
        std::memcpy(&n, receiver.data(i).data(), std::min(sizeof n, receiver.data(i).size()));
        seen.push_back(n);
      }
      taken += static_cast<uint32_t>(got.value());
    }
  });
  Sender sender;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (uint32_t n = 0; n < kCount && std::chrono::steady_clock::now() < deadline; ++n) {
    while (n - taken.load() >= kInFlight && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(::sendto(sender.fd.get(), &n, sizeof n, 0, bound.local.data(),
                       static_cast<socklen_t>(bound.local.size())),
              static_cast<ssize_t>(sizeof n));
    if (n % 7 == 0) wakeReceiver(receiving.native_handle());
  }
  while (taken.load() < kCount && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  stop = true;
  std::atomic<bool> ended{false};
  std::thread waker([&] { wakeUntil(receiving, ended); });
  receiving.join();
  ended = true;
  waker.join();
  ASSERT_EQ(seen.size(), kCount);
  for (uint32_t n = 0; n < kCount; ++n) ASSERT_EQ(seen[n], n);
}

}  // namespace
}  // namespace vantrel::udp
