#pragma once
// The threads that run the system's resolver. getaddrinfo blocks, so it
// runs here and never on an event loop. Lookups are kept by name: those of
// one name that wait at the same time share one query, and the threads go
// to the names in turn, so a name that is slow to answer, however many
// connections wait on it, takes one thread and delays no other name. The
// pool is bounded both ways: at most maxThreads queries run at once and a
// bounded number of lookups wait, per name first, then in the process.

#include "net/failure.h"

#include <asio/ip/address.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vantrel::net {

using Addresses = Result<std::vector<asio::ip::address>>;

class ResolverPool {
 public:
  // Lookups mostly wait on the network, not on a core, so the bound is not
  // the number of cores: 32 slow names can be looked up side by side, and a
  // DNS server that stops answering costs 32 threads and no more.
  static constexpr size_t kMaxThreads = 32;
  // Lookups waiting on one name, its running query included. Past this, a
  // further lookup of that name fails at once; other names are not touched.
  static constexpr size_t kMaxWaitersPerName = 4096;
  // Lookups waiting in the whole process. Past this, any further lookup
  // fails at once. It takes four names at their own bound to reach it, so
  // one name's flood cannot refuse another name's lookup.
  static constexpr size_t kMaxWaiters = 4 * kMaxWaitersPerName;

  struct Limits {
    size_t threads = kMaxThreads;
    size_t waitersPerName = kMaxWaitersPerName;
    size_t waiters = kMaxWaiters;
  };

  // One lookup that waits for its name's outcome.
  struct Waiter {
    virtual ~Waiter() = default;
    // Called once, on a lookup thread; the waiter goes after it.
    virtual void complete(const Addresses& outcome) = 0;
  };

  // How a name is looked up: the system's resolver unless a test gives one.
  // Called on a lookup thread, without the pool's lock.
  using Resolve = std::function<Addresses(const std::string& name)>;

  ResolverPool();
  // An empty resolve is the system's resolver.
  ResolverPool(Limits limits, Resolve resolve);
  ResolverPool(const ResolverPool&) = delete;
  ResolverPool& operator=(const ResolverPool&) = delete;
  // Waits for the running queries, whose waiters are completed; the
  // waiters of queries not yet started are dropped uncompleted.
  ~ResolverPool();

  // Takes the waiter: it joins the query of its name that has not yet
  // finished, or starts a new one. False, with the waiter left to the
  // caller, at a bound on waiters, or when no thread runs and none can be
  // started.
  bool submit(const std::string& name, std::unique_ptr<Waiter>& waiter);

  size_t threads() const;

 private:
  void serve();

  const Limits limits_;
  const Resolve resolve_;
  // Guards everything below: the lookup threads sleep on wake_ for work,
  // which needs a mutex, and a submit must see a name's query and its
  // waiters in one step to share it. Held to queue or take, never across
  // a lookup; the outcome is posted to each waiter's loop after release.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // The waiters of every name whose query has not finished, whether it
  // runs or waits for a thread.
  std::unordered_map<std::string, std::vector<std::unique_ptr<Waiter>>> queries_;
  // The names whose query waits for a thread, in the order they came.
  std::deque<std::string> ready_;
  size_t waiters_ = 0;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vantrel::net
