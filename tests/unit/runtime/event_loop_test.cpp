// The loop's own waiting: a descriptor is in the loop's epoll set once, a
// wait after EAGAIN costs no system call and still sees the next arrival,
// readiness that came while nobody waited is kept, several waiters on one
// socket lose no datagram, a timer and a post from another thread wake a
// loop that sleeps, and a closed descriptor leaves the set.

#include "runtime/event_loop.h"
#include "runtime/operation.h"
#include "runtime/registration.h"
#include "runtime/timer.h"
#include "sys/unique_fd.h"
#include "test_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <asio/error.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 5s;

// An operation that notes how it ended.
struct Noted final : Operation {
  Noted() : Operation(&note, nullptr) {}
  static void note(Operation* self, std::error_code ec) {
    auto* op = static_cast<Noted*>(self);
    op->outcome = ec;
    ++op->runs;
  }
  std::optional<std::error_code> outcome;
  int runs = 0;
};

// A connected pair of stream sockets, or of datagram sockets.
struct Pair {
  explicit Pair(int type) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ours = sys::UniqueFd(fds[0]);
    peer = sys::UniqueFd(fds[1]);
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  sys::UniqueFd ours;
  sys::UniqueFd peer;
};

// Reads until EAGAIN; what it read.
std::string drain(int fd) {
  std::string got;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) return got;
    got.append(buffer.data(), static_cast<size_t>(n));
  }
}

// The descriptors an epoll set watches, from its fdinfo ("tfd: N ...").
std::vector<int> watchedBy(int epollFd) {
  std::vector<int> watched;
  std::FILE* info = std::fopen(fmt::format("/proc/self/fdinfo/{}", epollFd).c_str(), "re");
  if (info == nullptr) return watched;
  char line[256];
  while (std::fgets(line, sizeof line, info) != nullptr) {
    int fd = -1;
    if (std::sscanf(line, "tfd: %d", &fd) == 1) watched.push_back(fd);
  }
  std::fclose(info);
  std::sort(watched.begin(), watched.end());
  return watched;
}

// The epoll descriptors of this process, newest last.
std::vector<int> epollDescriptors() {
  std::vector<int> found;
  for (int fd = 0; fd < 1024; ++fd) {
    std::array<char, 64> link{};
    const ssize_t n =
        ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), link.data(), link.size() - 1);
    if (n > 0 && std::string(link.data(), static_cast<size_t>(n)) == "anon_inode:[eventpoll]")
      found.push_back(fd);
  }
  return found;
}

// What happens between a read that found nothing and the end of the wait.
enum class Then {
  dataAfterWait,              // the peer sends once the wait has begun
  dataBeforeWait,             // the peer sent before the wait, after the read found nothing
  peerClosesAfterReadingAll,  // the end of stream was there when the last read took all
};

struct ReadinessCase {
  std::string name;
  Then then;
  bool registeredBefore;  // in the set before the read, else from the wait on
};

class Readiness : public ::testing::TestWithParam<ReadinessCase> {};

TEST_P(Readiness, AWaitAfterNothingSeesTheNextArrival) {
  const ReadinessCase& c = GetParam();
  TestLoop test;
  const int epollFd = epollDescriptors().back();
  const auto before = watchedBy(epollFd);  // the loop's own wake-up
  Pair pair(SOCK_STREAM);
  const int fd = pair.ours.get();
  Registration registration(test.loop, std::move(pair.ours));
  if (c.registeredBefore) {
    ASSERT_FALSE(registration.start());
    test.poll();
  }
  if (c.then == Then::peerClosesAfterReadingAll) {
    pair.send("last");
    ::shutdown(pair.peer.get(), SHUT_WR);
    test.poll();  // the event is taken now, with nobody waiting
    EXPECT_EQ(drain(fd), "last");
  } else {
    EXPECT_EQ(drain(fd), "");
  }
  if (c.then == Then::dataBeforeWait) pair.send("early");

  Noted op;
  ASSERT_FALSE(registration.wait(Direction::read, &op));
  if (c.then == Then::dataAfterWait) {
    test.poll();
    EXPECT_FALSE(op.outcome) << "woken with nothing there";
    pair.send("late");
  }
  ASSERT_TRUE(test.runUntil([&] { return op.outcome.has_value(); }, kBound));
  EXPECT_FALSE(*op.outcome);
  EXPECT_EQ(op.runs, 1);
  auto expected = before;
  expected.push_back(fd);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(watchedBy(epollFd), expected) << "in the set once";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Readiness,
    ::testing::Values(ReadinessCase{"DataAfterTheWait", Then::dataAfterWait, true},
                      ReadinessCase{"DataAfterTheFirstWait", Then::dataAfterWait, false},
                      ReadinessCase{"DataBeforeTheWait", Then::dataBeforeWait, true},
                      ReadinessCase{"DataBeforeTheFirstWait", Then::dataBeforeWait, false},
                      ReadinessCase{"EndOfStreamAlreadyThere", Then::peerClosesAfterReadingAll,
                                    true}),
    [](const auto& row) { return row.param.name; });

// Readiness that an event reported while nobody waited is kept for a wait
// that has not tried yet, and forgotten by one that found nothing.
TEST(RememberedReadiness, IsKeptUntilAWaiterFindsNothing) {
  TestLoop test;
  Pair pair(SOCK_DGRAM);
  Registration registration(test.loop, std::move(pair.ours));
  ASSERT_FALSE(registration.start());
  pair.send("one");
  ASSERT_TRUE(test.runUntil([&] { return registration.isReady(Direction::read); }, kBound));

  Noted ready;
  ASSERT_FALSE(registration.waitReady(Direction::read, &ready));
  test.poll();
  EXPECT_EQ(ready.runs, 1) << "ran in the same turn, with no new event";

  Noted after;
  ASSERT_FALSE(registration.wait(Direction::read, &after));
  EXPECT_FALSE(registration.isReady(Direction::read));
  test.poll();
  EXPECT_EQ(after.runs, 0) << "the datagram already there made no new edge";
}

// Edge-triggered: each datagram is one event, and one waiter is woken per
// event. Receivers that read until EAGAIN and then wait get every datagram
// of bursts sent while some of them were not waiting.
struct Receiver final : Operation {
  Receiver(Registration& r, size_t& total) : Operation(&woken, nullptr), on(r), got(total) {}
  static void woken(Operation* self, std::error_code ec) {
    auto* receiver = static_cast<Receiver*>(self);
    if (ec || !receiver->on.isOpen()) return;
    receiver->readAndWait();
  }
  void readAndWait() {
    std::array<char, 64> buffer{};
    // One datagram per wake at most, so that the others must be woken too.
    if (::recv(on.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) {
      ++got;
      on.loop().runThisTurn(this);  // back for more in the next turn
      return;
    }
    EXPECT_FALSE(on.wait(Direction::read, this));
  }
  Registration& on;
  size_t& got;
};

TEST(EdgeTriggered, NoDatagramIsLeftBehind) {
  TestLoop test;
  Pair pair(SOCK_DGRAM);
  Registration registration(test.loop, std::move(pair.ours));
  size_t got = 0;
  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int i = 0; i < 4; ++i) {
    receivers.push_back(std::make_unique<Receiver>(registration, got));
    receivers.back()->readAndWait();
  }
  size_t sent = 0;
  for (int burst = 0; burst < 50; ++burst) {
    for (int i = 0; i < burst % 7 + 1; ++i, ++sent) pair.send(fmt::format("d{}", sent));
    test.poll();
  }
  EXPECT_TRUE(test.runUntil([&] { return got == sent; }, kBound)) << got << " of " << sent;
  registration.close();
  test.poll();
}

// A reader and a writer of one descriptor wait apart: the event of one
// direction does not end the other's wait.
TEST(EdgeTriggered, DirectionsWaitApart) {
  TestLoop test;
  Pair pair(SOCK_STREAM);
  const int fd = pair.ours.get();
  const int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  Registration registration(test.loop, std::move(pair.ours));
  const std::string chunk(4096, 'x');
  while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  Noted reader, writer;
  ASSERT_FALSE(registration.wait(Direction::read, &reader));
  ASSERT_FALSE(registration.wait(Direction::write, &writer));
  test.poll();
  pair.send("x");
  ASSERT_TRUE(test.runUntil([&] { return reader.outcome.has_value(); }, kBound));
  EXPECT_FALSE(writer.outcome) << "nothing was read on the peer's side";
  drain(pair.peer.get());
  EXPECT_TRUE(test.runUntil([&] { return writer.outcome.has_value(); }, kBound));
}

// A UDP socket on loopback, connected to a peer of its own.
struct UdpPair {
  UdpPair() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    peer = sys::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(peer.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::getsockname(peer.get(), reinterpret_cast<sockaddr*>(&sa), &length), 0);
    ours = sys::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(ours.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  sys::UniqueFd ours;
  sys::UniqueFd peer;
};

// The events the set asks for on fd, from the set's fdinfo.
uint32_t eventsAskedFor(int epollFd, int fd) {
  uint32_t events = 0;
  std::FILE* info = std::fopen(fmt::format("/proc/self/fdinfo/{}", epollFd).c_str(), "re");
  if (info == nullptr) return events;
  char line[256];
  while (std::fgets(line, sizeof line, info) != nullptr) {
    int watched = -1;
    unsigned mask = 0;
    if (std::sscanf(line, "tfd: %d events: %x", &watched, &mask) == 2 && watched == fd)
      events = mask;
  }
  std::fclose(info);
  return events;
}

struct WritesCase {
  const char* name;
  Registration::Writes writes;
  bool roomAskedForFromTheStart;
};

void PrintTo(const WritesCase& c, std::ostream* os) {
  *os << c.name;
}

class Writes : public ::testing::TestWithParam<WritesCase> {};

// A datagram socket reports room once each datagram it sent has left, so a
// set that asks for room on a socket sent on from elsewhere wakes its loop
// for every datagram. On demand, room is asked for only once a writer
// waits, and that writer still sees the room there is now.
TEST_P(Writes, RoomIsAskedForAsTold) {
  const WritesCase& c = GetParam();
  TestLoop test;
  const int epollFd = epollDescriptors().back();
  UdpPair pair;
  const int fd = pair.ours.get();
  Registration registration(test.loop, std::move(pair.ours), Registration::Mode::own, c.writes);
  Noted reader;
  ASSERT_FALSE(registration.wait(Direction::read, &reader));
  test.poll();
  EXPECT_EQ((eventsAskedFor(epollFd, fd) & EPOLLOUT) != 0, c.roomAskedForFromTheStart);
  ASSERT_EQ(::send(fd, "x", 1, MSG_DONTWAIT), 1);
  test.poll();
  EXPECT_EQ(registration.isReady(Direction::write), c.roomAskedForFromTheStart);
  EXPECT_FALSE(reader.outcome) << "nothing came back";

  Noted writer;
  ASSERT_FALSE(registration.waitReady(Direction::write, &writer));
  ASSERT_TRUE(test.runUntil([&] { return writer.outcome.has_value(); }, kBound));
  EXPECT_EQ(*writer.outcome, std::error_code());
  EXPECT_NE(eventsAskedFor(epollFd, fd) & EPOLLOUT, 0u);
  EXPECT_FALSE(reader.outcome);
  registration.close();
  test.poll();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Writes,
    ::testing::Values(WritesCase{"Watched", Registration::Writes::watched, true},
                      WritesCase{"OnDemand", Registration::Writes::onDemand, false}));

// A loop that sleeps with nothing to wake it for is woken by a post from
// another thread, and by its timer when it is due (never before).
TEST(Wake, APostFromAnotherThreadWakesASleepingLoop) {
  net::ResolverPool resolver;
  EventLoop loop(0, resolver);
  std::thread runner([&] { loop.run(); });
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) {
    // Waits long enough for the loop to sleep in between, now and then.
    if (i % 10 == 0) std::this_thread::sleep_for(2ms);
    loop.post([&] { ran.fetch_add(1); });
  }
  const auto until = Clock::now() + kBound;
  while (ran.load() < 100 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 100);
  loop.stop();
  runner.join();
}

TEST(Wake, ATimerWakesASleepingLoopWhenDue) {
  net::ResolverPool resolver;
  EventLoop loop(0, resolver);
  std::atomic<bool> fired{false};
  std::atomic<Clock::duration::rep> after{0};
  const auto start = Clock::now();
  std::optional<Timer> timer;
  struct Fire final : Operation {
    Fire(std::atomic<bool>& f, std::atomic<Clock::duration::rep>& a, Clock::time_point s)
        : Operation(&run, nullptr), flag(f), elapsed(a), started(s) {}
    static void run(Operation* self, std::error_code ec) {
      auto* fire = static_cast<Fire*>(self);
      if (ec) return;
      fire->elapsed.store((Clock::now() - fire->started).count());
      fire->flag.store(true);
    }
    std::atomic<bool>& flag;
    std::atomic<Clock::duration::rep>& elapsed;
    Clock::time_point started;
  } fire(fired, after, start);
  loop.post([&] {
    timer.emplace(loop, start + 50ms);
    timer->park(&fire);
  });
  std::thread runner([&] { loop.run(); });
  const auto until = Clock::now() + kBound;
  while (!fired.load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired.load());
  EXPECT_GE(Clock::duration(after.load()), 50ms);
  loop.post([&] { timer.reset(); });
  loop.stop();
  runner.join();
}

// Timers fire in the order of their expiry, and one cancelled or moved
// fires only as it is now.
TEST(Timers, FireInOrderAndAsLastSet) {
  TestLoop test;
  const auto start = Clock::now();
  Timer early(test.loop, start + 10ms), late(test.loop, start + 30ms), moved(test.loop),
      cancelled(test.loop, start + 5ms);
  std::vector<std::string> order;
  struct Named final : Operation {
    Named(std::vector<std::string>& o, std::string n)
        : Operation(&run, nullptr), order(o), name(std::move(n)) {}
    static void run(Operation* self, std::error_code ec) {
      auto* named = static_cast<Named*>(self);
      named->order.push_back(ec ? named->name + ":aborted" : named->name);
    }
    std::vector<std::string>& order;
    std::string name;
  };
  Named a(order, "early"), b(order, "late"), c(order, "moved"), d(order, "cancelled");
  late.park(&b);
  early.park(&a);
  moved.park(&c);
  cancelled.park(&d);
  moved.expires_at(start + 20ms);  // ends the wait under way
  cancelled.cancel();
  EXPECT_EQ(test.driver.timers(), 2u);
  ASSERT_TRUE(test.runUntil([&] { return order.size() == 4; }, kBound));
  EXPECT_EQ(order,
            (std::vector<std::string>{"moved:aborted", "cancelled:aborted", "early", "late"}));
  EXPECT_GE(Clock::now() - start, 30ms);
}

// A closed descriptor leaves the set, and its waiters end with
// operation_aborted, in a later turn. A dup shared with others leaves this
// set too, although the socket itself stays open.
struct CloseCase {
  std::string name;
  Registration::Mode mode;
  bool dupKeptOpen;
};

class Closing : public ::testing::TestWithParam<CloseCase> {};

TEST_P(Closing, LeavesTheSetAndEndsItsWaiters) {
  const CloseCase& c = GetParam();
  TestLoop test;
  const int epollFd = epollDescriptors().back();
  const auto before = watchedBy(epollFd);  // the loop's own wake-up
  Pair pair(SOCK_DGRAM);
  const int fd = pair.ours.get();
  sys::UniqueFd dup;
  if (c.dupKeptOpen) dup = sys::UniqueFd(::dup(fd));
  Registration registration(test.loop, std::move(pair.ours), c.mode);
  Noted op;
  ASSERT_FALSE(registration.wait(Direction::read, &op));
  auto expected = before;
  expected.push_back(fd);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(watchedBy(epollFd), expected);
  registration.close();
  EXPECT_FALSE(op.outcome) << "never inline";
  test.poll();
  ASSERT_TRUE(op.outcome.has_value());
  EXPECT_EQ(*op.outcome, asio::error::operation_aborted);
  EXPECT_EQ(watchedBy(epollFd), before);
  if (c.dupKeptOpen) {
    // The socket lives on under the dup, and its datagrams wake nothing.
    pair.send("after");
    test.poll();
    EXPECT_EQ(drain(dup.get()), "after");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Closing,
    ::testing::Values(CloseCase{"OwnDescriptor", Registration::Mode::own, false},
                      CloseCase{"SharedDescriptor", Registration::Mode::shared, true}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace vantrel::runtime
