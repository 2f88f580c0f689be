#pragma once
// One event loop: an io_context run by a thread of its own, and what belongs
// to that loop alone. Code that runs on a loop is handed the loop; its
// resources are used only on it, and loop-bound entry points check that.
// Work for another loop is posted to that loop.

#include "net/port_slice.h"
#include "net/resolver_pool.h"
#include "sys/pipe_pool.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cassert>
#include <cstddef>
#include <utility>

namespace vantrel::runtime {

class EventLoop {
 public:
  using Executor = asio::io_context::executor_type;

  EventLoop(size_t index, net::ResolverPool& resolver) : index_(index), resolver_(resolver) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return context_; }
  Executor executor() { return context_.get_executor(); }
  // The loop's place among the process's loops, from 0.
  size_t index() const { return index_; }

  bool inLoop() const { return context_.get_executor().running_in_this_thread(); }
  void assertInLoop() const { assert(inLoop()); }

  // Runs fn on this loop, after the work already queued there.
  template <typename Fn>
  void post(Fn&& fn) {
    asio::post(context_, std::forward<Fn>(fn));
  }

  // The loop's own resources: only on the loop.
  sys::PipePool& pipes() {
    assertInLoop();
    return pipes_;
  }
  net::LocalPorts& ports() {
    assertInLoop();
    return ports_;
  }
  // The process's lookup threads, which post each outcome back to the loop
  // that asked: any thread may use it.
  net::ResolverPool& resolver() { return resolver_; }

  // Set once, before the loop runs.
  void setPorts(net::LocalPorts ports) { ports_ = ports; }

 private:
  // One thread runs the loop: the objects of the loop need no locks.
  // Mutable only because asking it for its executor is not const.
  mutable asio::io_context context_{1};
  size_t index_;
  net::ResolverPool& resolver_;
  sys::PipePool pipes_;
  net::LocalPorts ports_;
};

}  // namespace vantrel::runtime
