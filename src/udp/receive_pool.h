#pragma once
// The threads that receive UDP for every forwarder of the process: a few
// waiters of one epoll set in which each bound socket is registered once,
// edge-triggered, for reading only. Their number follows the cores, not
// the entries of the configuration: each forwarder adds waiters up to
// kWaitersPerSource, and the process holds no more than its bound. A
// datagram wakes one waiter; a burst on one socket wakes several, so one
// busy forwarder is received on by several threads at once, while the
// other forwarders' datagrams wake the waiters left.
//
// The process's pool runs until the process ends, which it does by _exit;
// a pool of a test stops and joins its threads when it goes.

#include "net/failure.h"
#include "sys/unique_fd.h"
#include "udp/datagram_receiver.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel::udp {

// A bound socket's receiving, as the pool's threads see it.
class ReceiveSource {
 public:
  struct Drained {
    size_t datagrams = 0;
    bool more = false;  // stopped with its budget spent, datagrams left
  };

  virtual ~ReceiveSource() = default;
  // On a receive thread, once the socket has datagrams: takes what is
  // queued, up to a budget of its own.
  virtual Drained drain(DatagramReceiver& receiver) = 0;

 private:
  friend class ReceivePool;
  int fd_ = -1;
  // Threads inside drain(), and whether the source has left the pool: a
  // thread that took the source's event just before it left finds it gone
  // and does not enter.
  std::atomic<int> inside_{0};
  std::atomic<bool> removed_{false};
};

class ReceivePool {
 public:
  // Waiters each forwarder adds: four spread a busy forwarder's datagrams
  // over four cores.
  static constexpr size_t kWaitersPerSource = 4;
  // How long a waiter sleeps before it looks whether a burst's heap can be
  // given back.
  static constexpr std::chrono::seconds kIdleWake{1};

  // At most max(kWaitersPerSource, the cores this process may run on).
  static ReceivePool& process();
  explicit ReceivePool(size_t mostThreads);
  ~ReceivePool();
  ReceivePool(const ReceivePool&) = delete;
  ReceivePool& operator=(const ReceivePool&) = delete;

  // Registers the source's socket fd (borrowed until remove()) and adds
  // waiters for it, up to the bound. Fails when the socket cannot join the
  // set, or when no thread can be started and none runs yet; with some
  // running, the source shares them. The pool keeps the source alive.
  std::error_code add(const std::shared_ptr<ReceiveSource>& source, int fd);
  // Takes the socket out of the set: no thread enters the source's drain()
  // afterwards. Those inside may still be there (one may wait for a
  // reclaimed socket's home loop): left() tells when the last has gone.
  void remove(ReceiveSource& source);
  static bool left(const ReceiveSource& source);

  size_t threads();

 private:
  void run();
  std::error_code growTo(size_t wanted);

  const size_t mostThreads_;
  sys::UniqueFd epoll_;
  // Readable once the pool goes, and never read, so every thread sees it.
  sys::UniqueFd stop_;
  // Guards the threads' count and the sources, kept until the process
  // ends since a waiter may hold a source's pointer from the set. Taken
  // only as a forwarder starts or ends, never per datagram.
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<ReceiveSource>> sources_;
};

}  // namespace vantrel::udp
