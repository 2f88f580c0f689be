#include "net/resolver_pool.h"

#include "net/resolve.h"

#include <system_error>
#include <utility>

namespace vantrel::net {

ResolverPool::ResolverPool() : ResolverPool(Limits{}, Resolve{}) {}

ResolverPool::ResolverPool(Limits limits, Resolve resolve)
    : limits_{limits.threads == 0 ? 1 : limits.threads, limits.waitersPerName, limits.waiters},
      resolve_(resolve ? std::move(resolve) : Resolve(resolveHostBlocking)) {}

ResolverPool::~ResolverPool() {
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Waiter>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const std::string& name : ready_) {
      auto found = queries_.find(name);
      for (auto& waiter : found->second) dropped.push_back(std::move(waiter));
      queries_.erase(found);
    }
    ready_.clear();
    threads.swap(threads_);
  }
  // A waiter may own a coroutine's frame, whose end must not meet the lock.
  dropped.clear();
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
}

bool ResolverPool::submit(const std::string& name, std::unique_ptr<Waiter>& waiter) {
  std::unique_lock lock(mutex_);
  if (stopping_ || waiters_ >= limits_.waiters) return false;
  auto it = queries_.find(name);
  const bool fresh = it == queries_.end();
  if ((fresh ? 0 : it->second.size()) >= limits_.waitersPerName) return false;
  if (fresh) it = queries_.try_emplace(name).first;
  it->second.push_back(std::move(waiter));
  ++waiters_;
  // A waiter that joins a query needs no thread of its own.
  if (!fresh) return true;
  ready_.push_back(name);
  if (idle_ >= ready_.size() || threads_.size() >= limits_.threads) {
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  try {
    threads_.emplace_back([this] { serve(); });
  } catch (const std::system_error&) {
    // No thread to be had now: the query waits for a running one, if any.
    if (threads_.empty()) {
      waiter = std::move(it->second.back());
      --waiters_;
      queries_.erase(it);
      ready_.pop_back();
      return false;
    }
  }
  return true;
}

size_t ResolverPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ResolverPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    --idle_;
    if (stopping_) return;
    // Names take turns: each has one query at a time, so taking the oldest
    // ready name serves them round-robin whatever their waiters' numbers.
    const std::string name = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    const Addresses outcome = resolve_(name);
    lock.lock();
    // The lookups that joined while it ran are answered too; the next one
    // of this name asks anew.
    auto it = queries_.find(name);
    std::vector<std::unique_ptr<Waiter>> waiters = std::move(it->second);
    queries_.erase(it);
    waiters_ -= waiters.size();
    lock.unlock();
    for (auto& waiter : waiters) {
      waiter->complete(outcome);
      waiter.reset();
    }
    lock.lock();
  }
}

}  // namespace vantrel::net
