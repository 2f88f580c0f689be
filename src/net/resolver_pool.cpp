/*
 * Runs queued jobs on threads started on demand, which then stay until the pool is destroyed. One
 * mutex guards the queue, the thread list, the idle count and the stop flag.
 */
#include "net/resolver_pool.h"

#include <system_error>

namespace vantrel::net {

ResolverPool::ResolverPool(size_t maxThreads, size_t maxQueued)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), maxQueued_(maxQueued) {}

ResolverPool::~ResolverPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    // Joined outside the lock, since a thread needs the mutex to see the stop flag and leave.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
}

bool ResolverPool::submit(std::unique_ptr<Job>& job) {
  std::unique_lock lock(mutex_);
  if (stopping_ || queue_.size() >= maxQueued_) return false;
  queue_.push_back(std::move(job));
  // A woken thread counts as idle until it holds the lock again. With one idle and two jobs
  // queued, another thread is therefore started.
  if (idle_ >= queue_.size() || threads_.size() >= maxThreads_) {
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  try {
    threads_.emplace_back([this] { serve(); });
  } catch (const std::system_error&) {
    // No thread to be had now: the job waits for a running one, if any.
    if (threads_.empty()) {
      // The lock was held since the push, so the last job is still this one.
      job = std::move(queue_.back());
      queue_.pop_back();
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
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
}

}  // namespace vantrel::net
