// The receive threads shared by every bound socket: each socket's datagrams
// reach its own source, a source that stops with datagrams left is called
// again, one that left the pool is never entered again, and the threads
// stop at their bound however many sockets join.

#include "udp/receive_pool.h"
#include "bound_udp_socket.h"
#include "sys/unique_fd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::udp {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

void sendTo(const Bound& bound, const std::string& data) {
  sys::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::sendto(s.get(), data.data(), data.size(), 0, bound.local.data(),
                     static_cast<socklen_t>(bound.local.size())),
            static_cast<ssize_t>(data.size()));
}

// Takes at most `batches` receives a call and records what it took.
class Recording final : public ReceiveSource {
 public:
  Recording(const Bound& bound, size_t batches) : bound_(bound), batches_(batches) {}

  Drained drain(DatagramReceiver& receiver) override {
    calls.fetch_add(1);
    Drained drained;
    for (size_t batch = 0; batch < batches_; ++batch) {
      auto taken = receiver.receive(bound_.fd.get(), bound_.local);
      if (!taken || taken.value() == 0) return drained;
      std::lock_guard lock(mutex);
      for (size_t i = 0; i < taken.value(); ++i) {
        const auto data = receiver.data(i);
        got.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
      }
      drained.datagrams += taken.value();
    }
    drained.more = true;
    return drained;
  }

  size_t taken() {
    std::lock_guard lock(mutex);
    return got.size();
  }

  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<std::string> got;

 private:
  const Bound& bound_;
  size_t batches_;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ReceivePool, EachSocketsDatagramsReachItsOwnSource) {
  Bound a, b;  // outlive the pool, whose threads use them to the end
  ReceivePool pool(2);
  auto first = std::make_shared<Recording>(a, 1000);
  auto second = std::make_shared<Recording>(b, 1000);
  ASSERT_FALSE(pool.add(first, a.fd.get()));
  ASSERT_FALSE(pool.add(second, b.fd.get()));
  for (int i = 0; i < 20; ++i) {
    sendTo(a, "a" + std::to_string(i));
    sendTo(b, "b" + std::to_string(i));
  }
  ASSERT_TRUE(eventually([&] { return first->taken() == 20 && second->taken() == 20; }));
  for (const auto& data : first->got) EXPECT_EQ(data[0], 'a');
  for (const auto& data : second->got) EXPECT_EQ(data[0], 'b');
}

TEST(ReceivePool, ASourceThatSpentItsBudgetIsCalledAgain) {
  Bound bound;
  ReceivePool pool(1);
  auto source = std::make_shared<Recording>(bound, 1);  // one batch a call
  const size_t queued = 3 * kReceiveBatch;
  for (size_t i = 0; i < queued; ++i) sendTo(bound, "x");
  ASSERT_FALSE(pool.add(source, bound.fd.get()));
  // Nothing new arrives: only the pool's re-arming brings the rest.
  ASSERT_TRUE(eventually([&] { return source->taken() == queued; }));
  EXPECT_GE(source->calls.load(), 3);
}

TEST(ReceivePool, ARemovedSourceIsNeverEnteredAgain) {
  Bound bound;
  ReceivePool pool(2);
  auto source = std::make_shared<Recording>(bound, 1000);
  ASSERT_FALSE(pool.add(source, bound.fd.get()));
  sendTo(bound, "before");
  ASSERT_TRUE(eventually([&] { return source->taken() == 1; }));
  pool.remove(*source);
  ASSERT_TRUE(eventually([&] { return ReceivePool::left(*source); }));
  const int calls = source->calls.load();
  sendTo(bound, "after");
  std::this_thread::sleep_for(50ms);  // a call would be a fault; none is awaited
  EXPECT_EQ(source->calls.load(), calls);
  EXPECT_EQ(source->taken(), 1u);
}

TEST(ReceivePool, ThreadsStopAtTheirBoundHoweverManySockets) {
  struct Case {
    size_t most;
    size_t sockets;
    size_t threads;
  };
  for (const Case& c :
       {Case{8, 1, ReceivePool::kWaitersPerSource}, Case{8, 3, 8}, Case{3, 50, 3}, Case{1, 1, 1}}) {
    std::vector<std::unique_ptr<Bound>> bound;
    ReceivePool pool(c.most);
    std::vector<std::shared_ptr<Recording>> sources;
    for (size_t i = 0; i < c.sockets; ++i) {
      bound.push_back(std::make_unique<Bound>());
      sources.push_back(std::make_shared<Recording>(*bound.back(), 1000));
      ASSERT_FALSE(pool.add(sources.back(), bound.back()->fd.get()));
    }
    EXPECT_EQ(pool.threads(), c.threads) << c.most << " at most, " << c.sockets << " sockets";
    // Every socket is still served by the threads there are.
    for (auto& b : bound) sendTo(*b, "x");
    ASSERT_TRUE(eventually([&] {
      for (auto& s : sources)
        if (s->taken() != 1) return false;
      return true;
    }));
    for (auto& s : sources) pool.remove(*s);
  }
}

}  // namespace
}  // namespace vantrel::udp
