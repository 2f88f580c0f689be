// The buffers that carry a datagram from a receive worker to its exchange.

#include "udp/buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::udp {
namespace {

std::vector<std::byte> bytesOf(size_t size) {
  std::vector<std::byte> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<std::byte>(i * 7 + 3);
  return out;
}

class Copy : public ::testing::TestWithParam<size_t> {};

// The copy is the datagram's own: the source may be overwritten at once,
// as a worker's buffer is by the next datagram.
TEST_P(Copy, HoldsExactlyTheDatagram) {
  const size_t size = GetParam();
  auto pool = std::make_shared<BufferPool>(4);
  auto source = bytesOf(size);
  const auto expected = source;
  PooledBuffer copy = pool->copyOf(source);
  std::fill(source.begin(), source.end(), std::byte{0xee});
  ASSERT_EQ(copy.bytes().size(), std::min(size, kDatagramSize));
  EXPECT_TRUE(std::equal(copy.bytes().begin(), copy.bytes().end(), expected.begin()));
  EXPECT_EQ(copy.receiveArea().size(), kDatagramSize);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Copy, ::testing::Values(0, 1, 100, 4096, 5000));

// Buffers come back when their exchange ends and serve the next ones; a
// buffer's earlier contents never leak into a shorter datagram's bytes.
TEST(Reuse, ReturnedBuffersServeTheNextDatagrams) {
  auto pool = std::make_shared<BufferPool>(4);
  const std::byte* first;
  {
    PooledBuffer a = pool->copyOf(bytesOf(1000));
    first = a.bytes().data();
  }
  EXPECT_EQ(pool->idle(), 1u);
  PooledBuffer b = pool->copyOf(bytesOf(3));
  EXPECT_EQ(b.bytes().data(), first);
  EXPECT_EQ(b.bytes().size(), 3u);
  EXPECT_EQ(pool->idle(), 0u);
}

// A holder that releases its buffer while it waits holds none, and takes
// one again when it needs room for a reply.
TEST(Reuse, ReleasedBufferIsTakenAgainForTheReply) {
  auto pool = std::make_shared<BufferPool>(4);
  PooledBuffer held = pool->copyOf(bytesOf(10));
  held.release();
  EXPECT_EQ(pool->idle(), 1u);
  EXPECT_TRUE(held.bytes().empty());
  EXPECT_EQ(held.receiveArea().size(), kDatagramSize);
  EXPECT_EQ(pool->idle(), 0u);
  held.release();
  held.release();  // a second release gives nothing back twice
  EXPECT_EQ(pool->idle(), 1u);
}

// After a burst the pool keeps only its bound of idle buffers; the buffers
// of one burst are all distinct.
TEST(Reuse, KeepsNoMoreThanItsBound) {
  auto pool = std::make_shared<BufferPool>(3);
  {
    std::vector<PooledBuffer> burst;
    std::set<const std::byte*> distinct;
    for (int i = 0; i < 10; ++i) {
      burst.push_back(pool->copyOf(bytesOf(10)));
      distinct.insert(burst.back().bytes().data());
    }
    EXPECT_EQ(distinct.size(), 10u);
  }
  EXPECT_EQ(pool->idle(), 3u);
}

// A buffer may outlive the pool's other owners: it keeps its pool alive.
TEST(Reuse, BufferKeepsItsPool) {
  auto pool = std::make_shared<BufferPool>(2);
  std::weak_ptr<BufferPool> weak = pool;
  auto held = std::make_unique<PooledBuffer>(pool->copyOf(bytesOf(5)));
  pool.reset();
  EXPECT_FALSE(weak.expired());
  held.reset();
  EXPECT_TRUE(weak.expired());
}

// Workers of several loops fill buffers of one pool while its exchanges
// give them back and take them again: every copy stays its own, and the
// pool keeps its bound.
struct ThreadsCase {
  int threads;
  size_t keep;
};

void PrintTo(const ThreadsCase& c, std::ostream* os) {
  *os << c.threads << " threads, keep " << c.keep;
}

class Threads : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(Threads, CopiesStayIntactAndTheBoundHolds) {
  const auto& c = GetParam();
  constexpr int kRounds = 2000;
  auto pool = std::make_shared<BufferPool>(c.keep);
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < c.threads; ++t) {
    threads.emplace_back([&pool, &damaged, t] {
      std::vector<PooledBuffer> held;
      for (int round = 0; round < kRounds; ++round) {
        const auto mark = static_cast<std::byte>(t * 31 + round);
        std::vector<std::byte> source(1 + round % 200, mark);
        held.push_back(pool->copyOf(source));
        if (round % 3 == 0) {
          held.back().release();
          held.back().receiveArea()[0] = mark;
        }
        if (held.size() > 8) {
          for (const auto& buffer : held) {
            const auto bytes = buffer.bytes();
            if (!bytes.empty() && bytes.front() != bytes.back()) ++damaged;
          }
          held.clear();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_LE(pool->idle(), c.keep);
  EXPECT_GT(pool->idle(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Threads,
                         ::testing::Values(ThreadsCase{2, 4}, ThreadsCase{5, 64},
                                           ThreadsCase{8, 1}));

}  // namespace
}  // namespace vantrel::udp
