// One direction of a relay over real loopback connections: every byte
// arrives once and in order whatever the sockets take at a time, a pipe is
// held only while bytes are in it, a call ends after its budget, and a
// failure is reported as the side's it happened on.

#include "tcp/stream_copy.h"
#include "ipv6_loopback.h"
#include "sys/pipe_pool.h"
#include "sys/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::tcp {

// Outside the unnamed namespace, where gtest's lookup finds it.
void PrintTo(StreamCopier::Stop stop, std::ostream* os) {
  static const char* const names[] = {"needRead",    "needWrite",  "budgetSpent",
                                      "endOfStream", "readFailed", "writeFailed"};
  *os << names[static_cast<int>(stop)];
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Stop = StreamCopier::Stop;
using Bytes = std::vector<uint8_t>;

// The loop's copy buffer, as a relay's loop lends it to every call.
std::array<std::byte, 16 * 1024> copyBuffer;

Stop runCopier(StreamCopier& copier, int in, int out, sys::PipePool& pool,
               size_t budget = StreamCopier::kTurnBudget) {
  return copier.run(in, out, pool, copyBuffer, budget);
}

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;
// The most one splice into a pipe of the pool moves.
constexpr size_t kChunk = sys::PipePool::kPipeCapacity;
// Per test; ctest gives each case 60 s.
constexpr auto kDeadline = 20s;
constexpr int kMaxRounds = 1'000'000;
constexpr size_t kDrainAll = std::numeric_limits<size_t>::max();

enum class Family { v4, v6 };
// Through the loop's pipes, or through the copier's own buffer when no pipe
// can be made.
enum class Path { pipe, bounce };

const char* nameOf(Family family) {
  return family == Family::v4 ? "v4" : "v6";
}
const char* nameOf(Path path) {
  return path == Path::pipe ? "Pipe" : "Bounce";
}
void PrintTo(Family family, std::ostream* os) {
  *os << nameOf(family);
}
void PrintTo(Path path, std::ostream* os) {
  *os << nameOf(path);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedHeap = true;  // mallinfo2 does not see the sanitizer's heap
#else
constexpr bool kSanitizedHeap = false;
#endif

// Position-dependent bytes: each 8-byte word is a hash of its index (and of
// the stream's seed), so a lost, repeated or reordered stretch shows at its
// offset.
Bytes patternOf(size_t size, uint32_t seed = 0) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) {
    uint64_t z = (i / 8) + 0x9e3779b97f4a7c15u + (uint64_t{seed} << 40);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    out[i] = static_cast<uint8_t>(z >> (8 * (i % 8)));
  }
  return out;
}

::testing::AssertionResult sameBytes(const Bytes& got, const Bytes& want) {
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g == got.end() && w == want.end()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes of " << want.size()
                                       << ", first difference at offset " << (g - got.begin());
}

using vantrel::testing::ipv6Loopback;

void setBuffer(int fd, int option, int bytes) {
  if (bytes > 0) {
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes), 0);
  }
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
}

// One loopback connection, both ends non-blocking. A size of 0 leaves the
// kernel's default; the receive buffer is set on the listener, before the
// handshake, so that the window scale fits it.
struct LoopbackConnection {
  sys::UniqueFd client;
  sys::UniqueFd server;
};

LoopbackConnection connectLoopback(Family family, int clientSndbuf, int serverRcvbuf) {
  LoopbackConnection c;
  const bool v6 = family == Family::v6;
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_loopback;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  sys::UniqueFd listener(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(listener.valid());
  setBuffer(listener.get(), SO_RCVBUF, serverRcvbuf);
  EXPECT_EQ(::bind(listener.get(), sa, len), 0);
  EXPECT_EQ(::getsockname(listener.get(), sa, &len), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  c.client.reset(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setBuffer(c.client.get(), SO_SNDBUF, clientSndbuf);
  EXPECT_EQ(::connect(c.client.get(), sa, len), 0);
  c.server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(c.server.valid());
  setNonBlocking(c.client.get());
  setNonBlocking(c.server.get());
  return c;
}

void resetByPeer(sys::UniqueFd& fd) {
  const linger abort{1, 0};
  ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  fd.reset();
}

// Waits until fd shows one of events; false at the deadline.
bool awaitAlone(int fd, short events, Clock::time_point deadline) {
  for (int round = 0; round < kMaxRounds; ++round) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0 && (p.revents & (events | POLLERR | POLLHUP))) return true;
  }
  return false;
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// With the soft limit at the lowest free descriptor number no descriptor
// can be made, so pipe2 fails and the copier has to do without a pipe. The
// sockets the test already holds go on working.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowestFree);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

 private:
  rlimit saved_{};
};

bool pipesCanBeMade() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::close(fds[0]);
  ::close(fds[1]);
  return true;
}

// A splice to a reset peer raises SIGPIPE (splice has no MSG_NOSIGNAL);
// the program ignores it, and so does the test while it runs.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &saved_, nullptr); }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  struct sigaction saved_ {};
};

// Waits, with a deadline, for what no descriptor signals.
bool waitUntil(const std::function<bool()>& holds, Clock::time_point deadline) {
  for (int round = 0; round < kMaxRounds; ++round) {
    if (holds()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

size_t unread(int fd) {
  int n = 0;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
  return static_cast<size_t>(n);
}

struct Buffers {
  int sourceRcv = 0;  // in's receive buffer
  int destSnd = 0;    // out's send buffer
  int destRcv = 0;    // the sink's receive buffer
};

// Small enough that a few tens of KiB fill the destination.
constexpr Buffers kTightDestination{0, 4096, 4096};
// The same, with a source that holds a stream of some hundred KiB at once.
constexpr Buffers kFullSource{MiB, 4096, 4096};
// Large enough that the destination takes megabytes without a reader.
constexpr Buffers kRoomy{4 * MiB, 4 * MiB, 4 * MiB};

// The copier's two sockets and the test's ends of them: a feeder that
// writes into the source and a sink that reads the destination.
class Relay {
 public:
  explicit Relay(Family family = Family::v4, Buffers b = {})
      : source_(connectLoopback(family, 0, b.sourceRcv)),
        dest_(connectLoopback(family, b.destSnd, b.destRcv)) {}

  int in() const { return source_.server.get(); }
  int out() const { return dest_.client.get(); }
  sys::UniqueFd& feeder() { return source_.client; }
  sys::UniqueFd& sink() { return dest_.server; }
  const Bytes& received() const { return received_; }
  // Room for all that will be received, and for the most one read asks
  // beyond it, so that receiving allocates nothing.
  void expectTotal(size_t bytes) { received_.reserve(bytes + 256 * KiB); }

  // Queues data for the source; with end, the feeder ends its stream once
  // the source has taken all of it.
  void feed(const Bytes& data, bool end) {
    pending_ = &data;
    fed_ = 0;
    endAfterFeed_ = end;
    pumpFeeder();
  }
  // Puts all of data at the source, whose buffer must hold it, before the
  // copier is called.
  bool preload(const Bytes& data, bool end, Clock::time_point deadline) {
    feed(data, end);
    for (int round = 0; round < kMaxRounds && feeding(); ++round) {
      if (!awaitAlone(feeder().get(), POLLOUT, deadline)) return false;
      pumpFeeder();
    }
    return waitUntil([&] { return unread(in()) == data.size(); }, deadline);
  }
  bool feeding() const { return pending_ != nullptr && fed_ < pending_->size(); }

  void pumpFeeder() {
    while (feeding()) {
      const size_t want = std::min<size_t>(pending_->size() - fed_, 256 * KiB);
      const ssize_t n = ::send(feeder().get(), pending_->data() + fed_, want, MSG_NOSIGNAL);
      if (n <= 0) break;
      fed_ += static_cast<size_t>(n);
    }
    if (!feeding() && endAfterFeed_) {
      endAfterFeed_ = false;
      ::shutdown(feeder().get(), SHUT_WR);
    }
  }

  // Reads at most `most` bytes the destination has now; false at its end.
  bool drainSink(size_t most) {
    size_t got = 0;
    while (got < most) {
      const size_t room = std::min<size_t>(most - got, 256 * KiB);
      const size_t before = received_.size();
      received_.resize(before + room);
      const ssize_t n = ::recv(sink().get(), received_.data() + before, room, 0);
      received_.resize(before + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n == 0) return false;
      if (n < 0) break;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  enum class Woken { ready, done, deadline };

  // Waits until fd shows events, or done() holds, meanwhile feeding the
  // source and draining the destination by drainStep bytes a time.
  Woken await(int fd, short events, size_t drainStep, Clock::time_point deadline,
              const std::function<bool()>& done = {}) {
    for (int round = 0; round < kMaxRounds; ++round) {
      if (done && done()) return Woken::done;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return Woken::deadline;
      pollfd p[3] = {{fd, events, 0},
                     {feeder().get(), static_cast<short>(feeding() ? POLLOUT : 0), 0},
                     {sink().get(), static_cast<short>(drainStep > 0 ? POLLIN : 0), 0}};
      if (::poll(p, 3, static_cast<int>(left.count())) <= 0) continue;
      if (p[1].revents) pumpFeeder();
      if (p[2].revents) drainSink(drainStep);
      if (p[0].revents & (events | POLLERR | POLLHUP)) return Woken::ready;
    }
    return Woken::deadline;
  }

  // The caller's shutdown after endOfStream, then the rest of what the
  // destination holds, to its end.
  bool finishSink(Clock::time_point deadline) {
    ::shutdown(out(), SHUT_WR);
    for (int round = 0; round < kMaxRounds; ++round) {
      if (!drainSink(kDrainAll)) return true;
      if (!awaitAlone(sink().get(), POLLIN, deadline)) return false;
    }
    return false;
  }

 private:
  LoopbackConnection source_;
  LoopbackConnection dest_;
  Bytes received_;
  const Bytes* pending_ = nullptr;
  size_t fed_ = 0;
  bool endAfterFeed_ = false;
};

struct Tally {
  Stop last = Stop::needRead;
  int calls = 0;
  int needWrite = 0;
  bool timedOut = false;
};

// Calls run() as a relay's loop does: after needRead once the source is
// readable, after needWrite once the destination is writable, after
// budgetSpent at once. Stops at endOfStream or a failure, or once idle()
// holds while the copier waits for its source.
Tally drive(StreamCopier& copier, Relay& relay, sys::PipePool& pool, size_t drainStep,
            Clock::time_point deadline, const std::function<bool()>& idle = {},
            size_t budget = StreamCopier::kTurnBudget) {
  Tally t;
  for (; t.calls < kMaxRounds; ++t.calls) {
    t.last = runCopier(copier, relay.in(), relay.out(), pool, budget);
    Relay::Woken woken = Relay::Woken::ready;
    switch (t.last) {
      case Stop::needRead:
        woken = relay.await(relay.in(), POLLIN, drainStep, deadline, idle);
        break;
      case Stop::needWrite:
        ++t.needWrite;
        woken = relay.await(relay.out(), POLLOUT, drainStep, deadline);
        break;
      case Stop::budgetSpent:
        relay.pumpFeeder();
        if (drainStep > 0) relay.drainSink(drainStep);
        break;
      default:
        return t;
    }
    if (woken == Relay::Woken::done) return t;
    if (woken == Relay::Woken::deadline) break;
  }
  t.timedOut = true;
  return t;
}

// ---------------------------------------------------------------------------
// A whole stream, end to end.

struct TransferCase {
  size_t size;
  Path path;
  bool slowSink;  // small destination buffers, read 4 KiB at a time
};

void PrintTo(const TransferCase& c, std::ostream* os) {
  *os << c.size << " B, " << nameOf(c.path) << (c.slowSink ? ", slow sink" : "");
}

class Transfer : public ::testing::TestWithParam<std::tuple<Family, TransferCase>> {};

TEST_P(Transfer, EveryByteArrivesOnceAndInOrder) {
  const auto [family, c] = GetParam();
  if (family == Family::v6 && !ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  const auto deadline = Clock::now() + kDeadline;
  Relay relay(family, c.slowSink ? kTightDestination : Buffers{});
  const Bytes data = patternOf(c.size);
  relay.expectTotal(c.size);
  sys::PipePool pool;
  StreamCopier copier;
  Tally t;
  {
    std::optional<NoNewDescriptors> noPipes;
    if (c.path == Path::bounce) {
      noPipes.emplace();
      ASSERT_FALSE(pipesCanBeMade());
    }
    relay.feed(data, /*end=*/true);
    t = drive(copier, relay, pool, c.slowSink ? 4 * KiB : kDrainAll, deadline);
  }
  ASSERT_FALSE(t.timedOut) << "after " << t.calls << " calls, " << relay.received().size()
                           << " bytes received";
  ASSERT_EQ(t.last, Stop::endOfStream);
  ASSERT_TRUE(relay.finishSink(deadline));
  EXPECT_TRUE(sameBytes(relay.received(), data));
  // A slow reader with more to take than the destination buffers holds
  // must have made the copier wait to write, so the rest was written after.
  if (c.slowSink && c.size > kChunk) {
    EXPECT_GT(t.needWrite, 0);
  }
  // A finished direction holds no pipe: the one made went back, and with
  // none to be had none was made. A stream whose reads never fill the
  // loop's copy buffer is copied and takes no pipe at all.
  EXPECT_FALSE(copier.holdsPipe());
  EXPECT_FALSE(copier.holdsBuffer());
  if (c.path == Path::bounce || c.size < copyBuffer.size()) {
    EXPECT_EQ(pool.spare(), 0u);
  } else {
    EXPECT_LE(pool.spare(), 1u);
  }
}

std::string transferName(const ::testing::TestParamInfo<Transfer::ParamType>& p) {
  const auto& [family, c] = p.param;
  return std::string(nameOf(family)) + nameOf(c.path) + "_" + std::to_string(c.size) + "B" +
         (c.slowSink ? "_SlowSink" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Transfer,
    ::testing::Combine(::testing::Values(Family::v4, Family::v6),
                       ::testing::Values(TransferCase{1, Path::pipe, false},
                                         TransferCase{1, Path::bounce, false},
                                         TransferCase{16 * KiB - 1, Path::pipe, false},
                                         TransferCase{16 * KiB + 1, Path::bounce, false},
                                         TransferCase{kChunk + 1, Path::pipe, true},
                                         TransferCase{kChunk + 1, Path::bounce, true},
                                         TransferCase{MiB + 3, Path::pipe, false},
                                         TransferCase{MiB + 3, Path::bounce, true},
                                         TransferCase{5 * MiB + 7, Path::pipe, true},
                                         TransferCase{5 * MiB + 7, Path::pipe, false},
                                         TransferCase{3 * MiB + 5, Path::bounce, false})),
    transferName);

// ---------------------------------------------------------------------------
// End of stream behind bytes the copier still holds.

class EndOfStream : public ::testing::TestWithParam<Path> {};

TEST_P(EndOfStream, ComesOnlyAfterTheBytesHeldBeforeIt) {
  const auto deadline = Clock::now() + kDeadline;
  Relay relay(Family::v4, kFullSource);
  const Bytes data = patternOf(200 * KiB + 11);
  sys::PipePool pool;
  StreamCopier copier;
  std::optional<NoNewDescriptors> noPipes;
  if (GetParam() == Path::bounce) noPipes.emplace();

  // All of the stream, and its end, are at the source before the first call.
  ASSERT_TRUE(relay.preload(data, /*end=*/true, deadline));
  ASSERT_TRUE(awaitAlone(relay.in(), POLLRDHUP, deadline));

  // The destination fills while the copier holds bytes it has read.
  ASSERT_EQ(runCopier(copier, relay.in(), relay.out(), pool), Stop::needWrite);
  EXPECT_EQ(pool.spare(), 0u);

  const Tally t = drive(copier, relay, pool, 4 * KiB, deadline);
  ASSERT_FALSE(t.timedOut);
  ASSERT_EQ(t.last, Stop::endOfStream);
  ASSERT_TRUE(relay.finishSink(deadline));
  EXPECT_TRUE(sameBytes(relay.received(), data));
}

INSTANTIATE_TEST_SUITE_P(Paths, EndOfStream, ::testing::Values(Path::pipe, Path::bounce),
                         [](const auto& p) { return std::string(nameOf(p.param)); });

// ---------------------------------------------------------------------------
// Pipes are the loop's, lent only while bytes are in them.

// A direction that waits for its source holds no pipe, whether it waits
// after a stream's bytes or finds nothing at all: several directions that
// took turns share the one pipe the first of them made.
TEST(PipeLending, AnIdleDirectionHoldsNoPipe) {
  const auto deadline = Clock::now() + kDeadline;
  sys::PipePool pool;
  const size_t before = openDescriptors();
  {
    // A stream that ends with a short read, and ones that end with a read
    // that found nothing.
    const std::vector<Bytes> streams = {patternOf(1000), patternOf(300 * KiB),
                                        patternOf(2 * kChunk)};
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<StreamCopier> copiers(streams.size());
    for (size_t i = 0; i < copiers.size(); ++i) relays.push_back(std::make_unique<Relay>());
    const size_t withSockets = openDescriptors();
    for (size_t i = 0; i < copiers.size(); ++i) {
      Relay& relay = *relays[i];
      const Bytes& data = streams[i];
      // Nothing to read: the attempt is a copy and takes no pipe.
      const size_t spareBefore = pool.spare();
      EXPECT_EQ(runCopier(copiers[i], relay.in(), relay.out(), pool), Stop::needRead);
      EXPECT_EQ(pool.spare(), spareBefore);
      relay.feed(data, /*end=*/false);
      const Tally t = drive(copiers[i], relay, pool, kDrainAll, deadline, [&] {
        return !relay.feeding() && relay.received().size() == data.size();
      });
      ASSERT_FALSE(t.timedOut);
      ASSERT_EQ(t.last, Stop::needRead);
      EXPECT_TRUE(sameBytes(relay.received(), data));
      EXPECT_FALSE(copiers[i].holdsPipe()) << "stream of " << data.size() << " bytes";
      EXPECT_LE(pool.spare(), 1u) << "stream of " << data.size() << " bytes";
    }
    // The pool's one pipe, made for the bulk streams, is all the copiers
    // added to the sockets.
    EXPECT_EQ(pool.spare(), 1u);
    EXPECT_EQ(openDescriptors(), withSockets + 2);
  }
  EXPECT_EQ(openDescriptors(), before + 2 * pool.spare());
}

// A pipe of the pool is made larger than the kernel's default, so that a
// full source moves more than the default a call; a slow reader behind it
// still gets every byte once and in order.
TEST(PipeLending, APipeCarriesMoreThanTheDefaultAtOnce) {
  const auto deadline = Clock::now() + kDeadline;
  sys::PipePool pool;
  {
    auto pipe = pool.acquire();
    ASSERT_TRUE(pipe.has_value());
    EXPECT_EQ(::fcntl(pipe->writeEnd.get(), F_GETPIPE_SZ),
              static_cast<int>(sys::PipePool::kPipeCapacity));
    pool.release(std::move(*pipe));
  }
  constexpr size_t kDefaultPipe = 64 * KiB;
  for (const bool slowSink : {false, true}) {
    SCOPED_TRACE(slowSink ? "slow sink" : "roomy sink");
    Relay relay(Family::v4, slowSink ? kFullSource : kRoomy);
    const Bytes data = patternOf(slowSink ? 600 * KiB + 9 : MiB + 9);
    relay.expectTotal(data.size());
    ASSERT_TRUE(relay.preload(data, /*end=*/true, deadline));
    StreamCopier copier;
    size_t mostInOneCall = 0;
    Stop stop = Stop::budgetSpent;
    for (int call = 0; call < kMaxRounds; ++call) {
      const size_t waiting = unread(relay.in());
      stop = runCopier(copier, relay.in(), relay.out(), pool, 1);
      mostInOneCall = std::max(mostInOneCall, waiting - unread(relay.in()));
      if (stop == Stop::endOfStream || stop == Stop::readFailed || stop == Stop::writeFailed) break;
      if (stop == Stop::needWrite) {
        ASSERT_EQ(relay.await(relay.out(), POLLOUT, 4 * KiB, deadline), Relay::Woken::ready);
      } else {
        relay.drainSink(slowSink ? 4 * KiB : kDrainAll);
      }
    }
    ASSERT_EQ(stop, Stop::endOfStream);
    ASSERT_TRUE(relay.finishSink(deadline));
    EXPECT_TRUE(sameBytes(relay.received(), data));
    if (!slowSink) {
      EXPECT_GT(mostInOneCall, kDefaultPipe);
    }
    EXPECT_FALSE(copier.holdsPipe());
  }
}

// A bulk transfer leaves the destination in whole segments: a read cut at
// a pipe's size would follow every full segment with a small one of its
// own, about twice the segments for the same bytes.
TEST(PipeLending, BulkLeavesInWholeSegments) {
  const auto deadline = Clock::now() + kDeadline;
  Relay relay(Family::v4, kRoomy);
  const Bytes data = patternOf(16 * MiB);
  relay.expectTotal(data.size());
  sys::PipePool pool;
  StreamCopier copier;
  relay.feed(data, /*end=*/true);
  const Tally t = drive(copier, relay, pool, kDrainAll, deadline);
  ASSERT_FALSE(t.timedOut);
  ASSERT_EQ(t.last, Stop::endOfStream);
  tcp_info info{};
  socklen_t length = sizeof info;
  ASSERT_EQ(::getsockopt(relay.out(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
  ASSERT_TRUE(relay.finishSink(deadline));
  EXPECT_TRUE(sameBytes(relay.received(), data));
  ASSERT_GT(info.tcpi_snd_mss, 0u);
  const double whole = static_cast<double>(data.size()) / info.tcpi_snd_mss;
  // Some room for the segments sent while the window was still opening,
  // and for reads the pipe's slots cut short; 1.5 times whole when reads
  // end at the pipe's size.
  EXPECT_LE(info.tcpi_data_segs_out, 1.2 * whole + 16)
      << info.tcpi_data_segs_out << " segments of at most " << info.tcpi_snd_mss << " bytes";
}

// While the destination cannot take what was read, the bytes wait in the
// pipe, which the direction keeps; once they are written it gives it back.
TEST(PipeLending, HeldWhileBytesWaitForTheDestination) {
  const auto deadline = Clock::now() + kDeadline;
  Relay relay(Family::v4, kTightDestination);
  const Bytes data = patternOf(256 * KiB);
  sys::PipePool pool;
  StreamCopier copier;
  relay.feed(data, /*end=*/false);
  ASSERT_TRUE(awaitAlone(relay.in(), POLLIN, deadline));
  ASSERT_EQ(runCopier(copier, relay.in(), relay.out(), pool), Stop::needWrite);
  EXPECT_EQ(pool.spare(), 0u);
  const Tally t = drive(copier, relay, pool, 4 * KiB, deadline,
                        [&] { return !relay.feeding() && relay.received().size() == data.size(); });
  ASSERT_FALSE(t.timedOut);
  EXPECT_TRUE(sameBytes(relay.received(), data));
  EXPECT_EQ(pool.spare(), 1u);
}

// ---------------------------------------------------------------------------
// No pipe to be had.

// The copier's own buffer is there only while bytes are in it: an idle
// direction of a relay that had no pipe costs no memory beyond its sockets.
// The stream ends with a short read (the source is taken for empty), or with
// a read that finds nothing.
class BounceBuffer : public ::testing::TestWithParam<size_t> {};

TEST_P(BounceBuffer, IsFreedWhenTheDirectionIdles) {
  if (kSanitizedHeap) GTEST_SKIP() << "the sanitizer's heap is not the one mallinfo2 counts";
  const auto deadline = Clock::now() + kDeadline;
  Relay relay(Family::v4, kFullSource);
  const Bytes data = patternOf(GetParam());
  relay.expectTotal(data.size());
  sys::PipePool pool;
  StreamCopier copier;
  NoNewDescriptors noPipes;
  ASSERT_TRUE(relay.preload(data, /*end=*/false, deadline));

  const size_t inUse = mallinfo2().uordblks;
  ASSERT_EQ(runCopier(copier, relay.in(), relay.out(), pool), Stop::needWrite);
  // Bytes the destination could not take wait in the copier's own buffer:
  // the loop's copy buffer is lent for one call only.
  EXPECT_TRUE(copier.holdsBuffer());
  EXPECT_GT(mallinfo2().uordblks, inUse);
  const Tally t = drive(copier, relay, pool, 4 * KiB, deadline,
                        [&] { return !relay.feeding() && relay.received().size() == data.size(); });
  ASSERT_FALSE(t.timedOut);
  ASSERT_EQ(t.last, Stop::needRead);
  EXPECT_FALSE(copier.holdsBuffer());
  EXPECT_LE(mallinfo2().uordblks, inUse + 1 * KiB);
  EXPECT_TRUE(sameBytes(relay.received(), data));
  EXPECT_EQ(pool.spare(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, BounceBuffer, ::testing::Values(128 * KiB + 100, 128 * KiB),
                         [](const auto& p) {
                           return p.param % (16 * KiB) ? "ShortRead" : "EmptyRead";
                         });

// Pipes can be made again while the copier's buffer still holds bytes: those
// go first, then the copier goes on through a pipe.
TEST(Bounce, PipesComingBackMidStreamKeepTheOrder) {
  const auto deadline = Clock::now() + kDeadline;
  Relay relay(Family::v4, kTightDestination);
  const Bytes data = patternOf(MiB + 1);
  sys::PipePool pool;
  StreamCopier copier;
  relay.feed(data, /*end=*/true);
  {
    NoNewDescriptors noPipes;
    ASSERT_TRUE(awaitAlone(relay.in(), POLLIN, deadline));
    Stop stop = Stop::needRead;
    for (int round = 0; round < kMaxRounds && stop != Stop::needWrite; ++round) {
      stop = runCopier(copier, relay.in(), relay.out(), pool);
      if (stop == Stop::needRead) {
        ASSERT_EQ(relay.await(relay.in(), POLLIN, 0, deadline), Relay::Woken::ready);
      }
    }
    ASSERT_EQ(stop, Stop::needWrite);
  }
  const Tally t = drive(copier, relay, pool, 4 * KiB, deadline);
  ASSERT_FALSE(t.timedOut);
  ASSERT_EQ(t.last, Stop::endOfStream);
  ASSERT_TRUE(relay.finishSink(deadline));
  EXPECT_TRUE(sameBytes(relay.received(), data));
  EXPECT_EQ(pool.spare(), 1u);
}

// ---------------------------------------------------------------------------
// The budget of one call.

struct BudgetCase {
  size_t budget;
  Path path;
};

void PrintTo(const BudgetCase& c, std::ostream* os) {
  *os << "budget " << c.budget << ", " << nameOf(c.path);
}

class Budget : public ::testing::TestWithParam<BudgetCase> {};

// A source that stays full gets one budget a call and not much more, and
// the calls that follow carry on where the last one stopped.
TEST_P(Budget, OneCallMovesItsBudgetAndAboutNoMore) {
  const auto c = GetParam();
  const auto deadline = Clock::now() + kDeadline;
  Relay relay(Family::v4, kRoomy);
  const Bytes data = patternOf(1536 * KiB);
  relay.expectTotal(data.size());
  // From here the source's queue shrinks only by what the copier reads.
  ASSERT_TRUE(relay.preload(data, /*end=*/false, deadline));

  sys::PipePool pool;
  StreamCopier copier;
  std::optional<NoNewDescriptors> noPipes;
  if (c.path == Path::bounce) noPipes.emplace();
  int spent = 0;
  size_t waiting = data.size();
  Stop stop = Stop::budgetSpent;
  // A needRead with bytes still waiting (a short read taken for an empty
  // source) is a wait that ends at once: call again, as the loop would.
  for (int call = 0; call < kMaxRounds && waiting > 0; ++call) {
    stop = runCopier(copier, relay.in(), relay.out(), pool, c.budget);
    const size_t left = waiting;
    waiting = unread(relay.in());
    const size_t moved = left - waiting;
    relay.drainSink(kDrainAll);
    EXPECT_LE(moved, c.budget + kChunk) << "call " << call;
    if (stop == Stop::needRead) continue;
    ASSERT_EQ(stop, Stop::budgetSpent) << "call " << call;
    ++spent;
    EXPECT_GE(moved, c.budget) << "call " << call;
  }
  EXPECT_EQ(waiting, 0u);
  EXPECT_GE(static_cast<size_t>(spent), data.size() / (c.budget + kChunk));
  // What is left of the last budget, if anything, and then the wait.
  for (int call = 0; call < kMaxRounds && stop == Stop::budgetSpent; ++call) {
    stop = runCopier(copier, relay.in(), relay.out(), pool, c.budget);
  }
  EXPECT_EQ(stop, Stop::needRead);
  for (int round = 0; round < kMaxRounds && relay.received().size() < data.size(); ++round) {
    ASSERT_TRUE(awaitAlone(relay.sink().get(), POLLIN, deadline));
    relay.drainSink(kDrainAll);
  }
  EXPECT_TRUE(sameBytes(relay.received(), data));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Budget,
    ::testing::Values(BudgetCase{1, Path::pipe}, BudgetCase{40'000, Path::pipe},
                      BudgetCase{StreamCopier::kTurnBudget, Path::pipe},
                      BudgetCase{1, Path::bounce}, BudgetCase{100'000, Path::bounce}),
    [](const auto& p) {
      return std::string(nameOf(p.param.path)) + std::to_string(p.param.budget);
    });

// ---------------------------------------------------------------------------
// Copy or splice: a read that fits the loop's copy buffer is copied, one
// that fills it moves the direction to splice until the source runs dry.

// Messages one after another, each whole at the source before the copier
// runs, so that the first read of each sees all of it.
TEST(CopyOrSplice, MessagesAcrossTheCopyBufferSizeBothWays) {
  const auto deadline = Clock::now() + kDeadline;
  Relay relay(Family::v4, kFullSource);
  const size_t buffer = copyBuffer.size();
  const std::vector<size_t> sizes = {100,        buffer - 1, 1, buffer,       10,
                                     buffer + 1, 300 * KiB,  7, 64 * KiB + 3, 2,
                                     buffer - 1, 700 * KiB,  1};
  sys::PipePool pool;
  StreamCopier copier;
  Bytes all;
  bool bulkSeen = false;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const Bytes message = patternOf(sizes[i], static_cast<uint32_t>(i + 1));
    all.insert(all.end(), message.begin(), message.end());
    ASSERT_TRUE(relay.preload(message, /*end=*/false, deadline)) << i;
    const Tally t = drive(copier, relay, pool, kDrainAll, deadline,
                          [&] { return relay.received().size() == all.size(); });
    ASSERT_FALSE(t.timedOut) << "message " << i;
    ASSERT_EQ(t.last, Stop::needRead) << "message " << i;
    bulkSeen = bulkSeen || sizes[i] >= buffer;
    // Idle between messages: nothing held. Small messages alone never
    // make a pipe; once a bulk one did, it sits in the pool, unheld.
    EXPECT_FALSE(copier.holdsPipe()) << "after message " << i;
    EXPECT_FALSE(copier.holdsBuffer()) << "after message " << i;
    EXPECT_EQ(pool.spare(), bulkSeen ? 1u : 0u) << "after message " << i << " of " << sizes[i];
  }
  EXPECT_TRUE(sameBytes(relay.received(), all));
}

// A read that got less than it asked for ends the next call in a wait for
// the source once what it read is written, even when a budget ended the
// call in between and more has come since; only a short splice says the
// source may still hold bytes, since it may have stopped at the pipe's
// slots. The wait holds no pipe, and the call after it finds what came.
struct ShortReadCase {
  const char* name;
  size_t size;  // at the source; the first read takes the copy buffer's size
  bool mayFindMore;
  size_t sparePipes;
};

void PrintTo(const ShortReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ShortRead : public ::testing::TestWithParam<ShortReadCase> {};

TEST_P(ShortRead, EndsTheNextCallInAWaitForTheSource) {
  const auto c = GetParam();
  const auto deadline = Clock::now() + kDeadline;
  Relay relay(Family::v4, kRoomy);
  sys::PipePool pool;
  StreamCopier copier;
  const Bytes first = patternOf(c.size, 1);
  const Bytes later = patternOf(5000, 2);
  ASSERT_TRUE(relay.preload(first, /*end=*/false, deadline));
  // A budget of one byte ends every call with its first write.
  Stop stop = Stop::budgetSpent;
  for (int call = 0; call < 10 && stop == Stop::budgetSpent && unread(relay.in()) > 0; ++call) {
    stop = runCopier(copier, relay.in(), relay.out(), pool, 1);
  }
  ASSERT_EQ(stop, Stop::budgetSpent);
  ASSERT_EQ(unread(relay.in()), 0u);

  ASSERT_TRUE(relay.preload(later, /*end=*/false, deadline));
  EXPECT_EQ(runCopier(copier, relay.in(), relay.out(), pool), Stop::needRead);
  EXPECT_EQ(copier.readMayFindMore(), c.mayFindMore);
  EXPECT_EQ(unread(relay.in()), later.size()) << "the wait comes before another read";
  EXPECT_FALSE(copier.holdsPipe());
  EXPECT_EQ(pool.spare(), c.sparePipes);

  EXPECT_EQ(runCopier(copier, relay.in(), relay.out(), pool), Stop::needRead);
  EXPECT_FALSE(copier.readMayFindMore()) << "a short copy took what came";
  EXPECT_EQ(unread(relay.in()), 0u);
  EXPECT_FALSE(copier.holdsPipe());
  Bytes all = first;
  all.insert(all.end(), later.begin(), later.end());
  for (int round = 0; round < kMaxRounds && relay.received().size() < all.size(); ++round) {
    ASSERT_TRUE(awaitAlone(relay.sink().get(), POLLIN, deadline));
    relay.drainSink(kDrainAll);
  }
  EXPECT_TRUE(sameBytes(relay.received(), all));
}

INSTANTIATE_TEST_SUITE_P(Table, ShortRead,
                         ::testing::Values(ShortReadCase{"Copy", 1000, false, 0},
                                           ShortReadCase{"Splice", copyBuffer.size() + 1000, true,
                                                         1}),
                         [](const auto& p) { return std::string(p.param.name); });

// A copy the destination takes only in part: the rest waits in a buffer of
// the relay's own, goes out first and in order, and the buffer goes once
// it is empty.
TEST(CopyOrSplice, PartialSendKeepsTheRestInOrder) {
  const auto deadline = Clock::now() + kDeadline;
  // The destination's buffers take a few KiB only.
  Relay relay(Family::v4, kFullSource);
  sys::PipePool pool;
  StreamCopier copier;
  const Bytes first = patternOf(copyBuffer.size() - 1, 1);
  const Bytes second = patternOf(5000, 2);
  ASSERT_TRUE(relay.preload(first, /*end=*/false, deadline));
  ASSERT_EQ(runCopier(copier, relay.in(), relay.out(), pool), Stop::needWrite);
  EXPECT_TRUE(copier.holdsBuffer());
  EXPECT_FALSE(copier.holdsPipe());
  EXPECT_EQ(pool.spare(), 0u) << "a small message takes no pipe";
  // More arrives meanwhile: it must not overtake the kept bytes.
  ASSERT_TRUE(relay.preload(second, /*end=*/true, deadline));
  const Tally t = drive(copier, relay, pool, 1000, deadline);
  ASSERT_FALSE(t.timedOut);
  ASSERT_EQ(t.last, Stop::endOfStream);
  ASSERT_TRUE(relay.finishSink(deadline));
  Bytes all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_TRUE(sameBytes(relay.received(), all));
  EXPECT_FALSE(copier.holdsBuffer());
}

// The destination goes while spliced bytes wait in the pipe: the write
// fails and the pipe, which may still hold bytes, is closed.
TEST(CopyOrSplice, ResetWhileSplicingDropsThePipe) {
  const auto deadline = Clock::now() + kDeadline;
  IgnoreSigpipe ignore;
  Relay relay(Family::v4, Buffers{MiB, 32 * KiB, 4096});
  const size_t withSockets = openDescriptors();
  sys::PipePool pool;
  StreamCopier copier;
  const Bytes data = patternOf(512 * KiB);
  ASSERT_TRUE(relay.preload(data, /*end=*/false, deadline));
  Stop stop = Stop::budgetSpent;
  for (int i = 0; i < 100 && stop == Stop::budgetSpent; ++i)
    stop = runCopier(copier, relay.in(), relay.out(), pool);
  ASSERT_EQ(stop, Stop::needWrite);
  ASSERT_TRUE(copier.holdsPipe()) << "the bytes waiting are in a pipe";
  resetByPeer(relay.sink());
  ASSERT_TRUE(awaitAlone(relay.out(), POLLERR, deadline));
  ASSERT_EQ(runCopier(copier, relay.in(), relay.out(), pool), Stop::writeFailed);
  EXPECT_TRUE(copier.error() == EPIPE || copier.error() == ECONNRESET)
      << std::strerror(copier.error());
  EXPECT_FALSE(copier.holdsPipe());
  EXPECT_EQ(pool.spare(), 0u);
  EXPECT_EQ(openDescriptors(), withSockets - 1);
}

// ---------------------------------------------------------------------------
// Resets.

class Reset : public ::testing::TestWithParam<std::tuple<Family, Path>> {};

// The destination goes while bytes wait for it: the copier says so, and the
// pipe that held them is closed, not given back with bytes in it.
TEST_P(Reset, OfTheDestinationFailsTheWriteAndDropsThePipe) {
  const auto [family, path] = GetParam();
  if (family == Family::v6 && !ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  const auto deadline = Clock::now() + kDeadline;
  IgnoreSigpipe ignore;
  Relay relay(family, kTightDestination);
  const size_t withSockets = openDescriptors();
  const Bytes data = patternOf(256 * KiB);
  sys::PipePool pool;
  StreamCopier copier;
  {
    std::optional<NoNewDescriptors> noPipes;
    if (path == Path::bounce) noPipes.emplace();
    relay.feed(data, /*end=*/false);
    ASSERT_TRUE(awaitAlone(relay.in(), POLLIN, deadline));
    ASSERT_EQ(runCopier(copier, relay.in(), relay.out(), pool), Stop::needWrite);
    resetByPeer(relay.sink());
    ASSERT_TRUE(awaitAlone(relay.out(), POLLERR, deadline));
    ASSERT_EQ(runCopier(copier, relay.in(), relay.out(), pool), Stop::writeFailed);
    EXPECT_TRUE(copier.error() == EPIPE || copier.error() == ECONNRESET)
        << std::strerror(copier.error());
  }
  EXPECT_EQ(pool.spare(), 0u);
  // One socket fewer (the sink), and no pipe kept or leaked.
  EXPECT_EQ(openDescriptors(), withSockets - 1);
}

// The source goes: the copier reports a failed read with the reset's errno,
// and leaves no descriptor behind but what the pool keeps.
TEST_P(Reset, OfTheSourceFailsTheRead) {
  const auto [family, path] = GetParam();
  if (family == Family::v6 && !ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  const auto deadline = Clock::now() + kDeadline;
  Relay relay(family);
  const size_t withSockets = openDescriptors();
  sys::PipePool pool;
  StreamCopier copier;
  {
    std::optional<NoNewDescriptors> noPipes;
    if (path == Path::bounce) noPipes.emplace();
    ASSERT_EQ(runCopier(copier, relay.in(), relay.out(), pool), Stop::needRead);
    resetByPeer(relay.feeder());
    ASSERT_TRUE(awaitAlone(relay.in(), POLLERR, deadline));
    ASSERT_EQ(runCopier(copier, relay.in(), relay.out(), pool), Stop::readFailed);
    EXPECT_EQ(copier.error(), ECONNRESET) << std::strerror(copier.error());
  }
  EXPECT_EQ(openDescriptors(), withSockets - 1 + 2 * pool.spare());
}

INSTANTIATE_TEST_SUITE_P(Table, Reset,
                         ::testing::Combine(::testing::Values(Family::v4, Family::v6),
                                            ::testing::Values(Path::pipe, Path::bounce)),
                         [](const auto& p) {
                           return std::string(nameOf(std::get<0>(p.param))) +
                                  nameOf(std::get<1>(p.param));
                         });

}  // namespace
}  // namespace vantrel::tcp
