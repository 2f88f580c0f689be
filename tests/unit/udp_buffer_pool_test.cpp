// The buffers that carry a datagram from a receive worker to its exchange:
// each copy is the datagram's own, the memory a burst took goes back down to
// the pool's bound, buffers come back from any thread, and a holder that let
// its buffer go takes one again for its reply.

#include "udp/buffer_pool.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::udp {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedHeap = true;  // mallinfo2 does not see the sanitizer's heap
#else
constexpr bool kSanitizedHeap = false;
#endif

// Bytes that tell whose datagram they are and where in it they lie.
std::vector<std::byte> datagramOf(size_t size, int owner = 0) {
  std::vector<std::byte> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<std::byte>(i * 7 + 3 + owner * 31);
  return out;
}

bool holds(const PooledBuffer& buffer, const std::vector<std::byte>& datagram) {
  const auto bytes = buffer.bytes();
  return std::equal(bytes.begin(), bytes.end(), datagram.begin(), datagram.end());
}

class Copy : public ::testing::TestWithParam<size_t> {};

// The copy is the datagram's own: the source may be overwritten at once, as
// a worker's buffer is by the next datagram. A longer one is cut.
TEST_P(Copy, HoldsExactlyTheDatagram) {
  const size_t size = GetParam();
  auto pool = std::make_shared<BufferPool>(4);
  auto source = datagramOf(size);
  const auto expected = source;
  PooledBuffer copy = pool->copyOf(source);
  std::fill(source.begin(), source.end(), std::byte{0xee});
  ASSERT_EQ(copy.bytes().size(), std::min(size, kDatagramSize));
  EXPECT_TRUE(std::equal(copy.bytes().begin(), copy.bytes().end(), expected.begin()));
  EXPECT_EQ(copy.receiveArea().size(), kDatagramSize);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Copy, ::testing::Values(0, 1, 100, 4096, 5000));

// A burst of exchanges holds many buffers at once; once they have ended the
// pool keeps its bound of them, and the heap holds no more than that (the
// rest was freed, not merely forgotten). The next exchanges, up to the
// bound, are served from what was kept, without allocating.
struct BurstCase {
  size_t keep;
  size_t burst;
};

void PrintTo(const BurstCase& c, std::ostream* os) {
  *os << "keep " << c.keep << ", burst of " << c.burst;
}

class Burst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(Burst, LeavesNoMoreIdleThanTheBound) {
  const auto c = GetParam();
  auto pool = std::make_shared<BufferPool>(c.keep);
  const auto datagram = datagramOf(1200);
  std::vector<PooledBuffer> held;
  held.reserve(c.burst);
  const size_t inUse = mallinfo2().uordblks;
  for (size_t i = 0; i < c.burst; ++i) held.push_back(pool->copyOf(datagram));
  EXPECT_EQ(pool->idle(), 0u);
  held.clear();
  EXPECT_LE(pool->idle(), c.keep);
  if (!kSanitizedHeap) {
    // A buffer and its heap header each.
    EXPECT_LE(mallinfo2().uordblks, inUse + c.keep * (kDatagramSize + 64));
  }

  const size_t afterBurst = mallinfo2().uordblks;
  for (size_t i = 0; i < std::min(c.keep, c.burst); ++i) held.push_back(pool->copyOf(datagram));
  if (!kSanitizedHeap) {
    EXPECT_EQ(mallinfo2().uordblks, afterBurst);
  }
  for (const auto& buffer : held) EXPECT_TRUE(holds(buffer, datagram));
}

INSTANTIATE_TEST_SUITE_P(Table, Burst,
                         ::testing::Values(BurstCase{0, 100}, BurstCase{4, 1000},
                                           BurstCase{64, 2000}, BurstCase{64, 10}),
                         [](const auto& p) {
                           return "Keep" + std::to_string(p.param.keep) + "Burst" +
                                  std::to_string(p.param.burst);
                         });

// A holder that waits for a reply lets its buffer go meanwhile, so that a
// waiting exchange costs no buffer; it takes one again to receive the reply
// into, a buffer of its own that no other holder writes to.
TEST(Release, TheHolderTakesABufferAgainForItsReply) {
  auto pool = std::make_shared<BufferPool>(4);
  PooledBuffer waiting = pool->copyOf(datagramOf(10));
  waiting.release();
  EXPECT_TRUE(waiting.bytes().empty());
  EXPECT_EQ(pool->idle(), 1u);
  waiting.release();  // gives nothing back twice
  EXPECT_EQ(pool->idle(), 1u);

  const auto reply = waiting.receiveArea();
  ASSERT_EQ(reply.size(), kDatagramSize);
  EXPECT_EQ(pool->idle(), 0u);
  // The next datagram's copy gets a buffer of its own, not the reply's.
  const auto next = datagramOf(kDatagramSize, 1);
  std::fill(reply.begin(), reply.end(), std::byte{0x5a});
  PooledBuffer other = pool->copyOf(next);
  EXPECT_TRUE(holds(other, next));
  EXPECT_TRUE(
      std::all_of(reply.begin(), reply.end(), [](std::byte b) { return b == std::byte{0x5a}; }));

  // And the reply's buffer goes back when its holder does.
  { PooledBuffer gone = std::move(waiting); }
  EXPECT_EQ(pool->idle(), 1u);
}

// An exchange may outlive the pool's other owners: its buffer keeps the
// pool alive, and the pool goes with the last buffer.
TEST(Release, ABufferKeepsItsPool) {
  auto pool = std::make_shared<BufferPool>(2);
  std::weak_ptr<BufferPool> weak = pool;
  auto held = std::make_unique<PooledBuffer>(pool->copyOf(datagramOf(5)));
  pool.reset();
  EXPECT_FALSE(weak.expired());
  held.reset();
  EXPECT_TRUE(weak.expired());
}

// Buffers filled on one loop come back from the threads of others, many at
// once, while workers take more: none is lost to a race or handed to two
// holders at a time, and the pool keeps its bound.
struct ThreadsCase {
  int threads;
  size_t keep;
};

void PrintTo(const ThreadsCase& c, std::ostream* os) {
  *os << c.threads << " threads, keep " << c.keep;
}

class Threads : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(Threads, GiveBackAtOnceWhileOthersTake) {
  const auto c = GetParam();
  constexpr int kHeldEach = 64;
  constexpr int kRounds = 500;
  auto pool = std::make_shared<BufferPool>(c.keep);

  // Copies made on the pool's loop, handed to the threads to end.
  std::vector<std::vector<PooledBuffer>> handed(static_cast<size_t>(c.threads));
  for (int t = 0; t < c.threads; ++t) {
    for (int i = 0; i < kHeldEach; ++i) {
      handed[static_cast<size_t>(t)].push_back(pool->copyOf(datagramOf(100 + i, t)));
    }
  }

  std::atomic<int> damaged{0};
  std::latch go(2 * c.threads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < c.threads; ++t) {
      // Ends its share all at once, as the exchanges of a busy loop do.
      threads.emplace_back([&, t] {
        auto& mine = handed[static_cast<size_t>(t)];
        go.arrive_and_wait();
        for (int i = 0; i < kHeldEach; ++i) {
          if (!holds(mine[static_cast<size_t>(i)], datagramOf(100 + i, t))) ++damaged;
        }
        mine.clear();
      });
      // A worker: copies of its own datagrams, kept a while, some let go
      // and taken again for a reply, each checked whole before it goes.
      threads.emplace_back([&, t] {
        const int owner = c.threads + t;
        go.arrive_and_wait();
        struct Held {
          PooledBuffer buffer;
          std::vector<std::byte> datagram;  // empty for a reply
          std::byte fill;                   // what the reply's area was filled with
        };
        std::vector<Held> held;
        for (int round = 0; round < kRounds; ++round) {
          auto datagram = datagramOf(1 + (round * 37) % kDatagramSize, owner + round);
          PooledBuffer buffer = pool->copyOf(datagram);
          const auto fill = static_cast<std::byte>(owner + round);
          if (round % 3 == 0) {
            buffer.release();
            const auto area = buffer.receiveArea();
            std::fill(area.begin(), area.end(), fill);
            datagram.clear();
          }
          held.push_back(Held{std::move(buffer), std::move(datagram), fill});
          if (held.size() < 8) continue;
          for (auto& h : held) {
            if (h.datagram.empty()) {
              const auto area = h.buffer.receiveArea();
              if (!std::all_of(area.begin(), area.end(),
                               [&](std::byte b) { return b == h.fill; })) {
                ++damaged;
              }
            } else if (!holds(h.buffer, h.datagram)) {
              ++damaged;
            }
          }
          held.clear();
        }
      });
    }
  }
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_LE(pool->idle(), c.keep);

  // No buffer came back twice: as many holders as the pool kept, and one
  // more, each get a buffer no other holder writes to.
  std::vector<PooledBuffer> holders;
  std::vector<std::vector<std::byte>> datagrams;
  for (size_t i = 0; i <= c.keep; ++i)
    datagrams.push_back(datagramOf(kDatagramSize, static_cast<int>(i)));
  for (const auto& d : datagrams) holders.push_back(pool->copyOf(d));
  for (size_t i = 0; i < holders.size(); ++i) EXPECT_TRUE(holds(holders[i], datagrams[i])) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Threads, ::testing::Values(ThreadsCase{2, 4}, ThreadsCase{4, 64}, ThreadsCase{8, 1}),
    [](const auto& p) {
      return std::to_string(p.param.threads) + "ThreadsKeep" + std::to_string(p.param.keep);
    });

}  // namespace
}  // namespace vantrel::udp
