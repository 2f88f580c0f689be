#pragma once
// The threads that run the system's resolver. getaddrinfo blocks, so it
// runs here and never on an event loop. The pool is bounded both ways: at
// most maxThreads lookups run at once and at most maxQueued wait for a
// thread, whatever clients do to make the process look names up.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::net {

class ResolverPool {
 public:
  // Lookups mostly wait on the network, not on a core, so the bound is not
  // the number of cores: 32 slow names can be looked up side by side, and a
  // DNS server that stops answering costs 32 threads and no more.
  static constexpr size_t kMaxThreads = 32;
  // A burst beyond the running lookups waits here; past this, a lookup
  // fails at once instead of growing the queue without end.
  static constexpr size_t kMaxQueued = 4096;

  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };

  explicit ResolverPool(size_t maxThreads = kMaxThreads, size_t maxQueued = kMaxQueued);
  ResolverPool(const ResolverPool&) = delete;
  ResolverPool& operator=(const ResolverPool&) = delete;
  // Waits for the running jobs; queued ones are dropped unrun.
  ~ResolverPool();

  // Takes the job and queues it; a thread is started for it while fewer
  // than maxThreads run and none is idle. False, with the job left to the
  // caller, when the queue is full or no thread runs and none can be
  // started.
  bool submit(std::unique_ptr<Job>& job);

  size_t threads() const;

 private:
  void serve();

  const size_t maxThreads_;
  const size_t maxQueued_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vantrel::net
