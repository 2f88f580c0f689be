#pragma once
// A forwarder's one listening socket, which every loop accepts on: each
// loop has its own entry for it in its epoll set, exclusive, so that one
// pending connection wakes one loop. The descriptor itself is one, owned
// here; the loops' entries only borrow it.

#include "runtime/event_loop.h"
#include "runtime/registration.h"
#include "supervision/listener_registry.h"
#include "sys/unique_fd.h"
#include "tcp/accept_reserve.h"

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

namespace vantrel::tcp {

class Listener final : public supervision::RegisteredListener {
 public:
  // loops is how many loops may accept on it, each by its index.
  Listener(sys::UniqueFd fd, size_t loops);
  ~Listener() override;

  bool isOpen() const override { return !closed_.load(std::memory_order_acquire); }
  asio::ip::tcp::endpoint localEndpoint() const { return local_; }
  net::SocketAddress boundAddress() const override { return {local_.address(), local_.port()}; }
  std::error_code close() override;

  // Closes a listener on which no loop has begun to accept yet, on any
  // thread, without waiting.
  void closeUnused();

  // The descriptor's number, which never changes; a loop uses it only while
  // attached.
  int fd() const { return number_; }

  // One accept4 of the next pending connection, non-blocking and
  // close-on-exec; the descriptor, or -1 with errno set. Any loop, while
  // attached.
  int accept(asio::ip::tcp::endpoint& peer);
  // After an accept failed for lack of a descriptor: refuses the pending
  // connection with the listener's reserve descriptor. The loops' accepts
  // wait meanwhile, so that none of them takes the descriptor the reserve
  // frees for the refusal.
  AcceptReserve::Refusal refusePending();

  // On loop: the loop's entry for the listener, which accepts until close()
  // takes it back. False once the listener is closed: the loop must not
  // touch the descriptor then.
  bool attach(runtime::EventLoop& loop, runtime::Registration* entry);
  // On loop, when its accepting ends by itself.
  void detach(runtime::EventLoop& loop);

  // On loop, for close(): takes the loop's entry out of its set.
  void stopOn(runtime::EventLoop& loop);

 private:
  sys::UniqueFd fd_;  // closed by close() or closeUnused() only
  const int number_;
  asio::ip::tcp::endpoint local_;
  std::atomic<bool> closed_{false};
  // The reserve is one, like the listener: out of descriptors, a pending
  // connection is refused once, whichever loop it woke.
  AcceptReserve reserve_;
  // Shared by the loops' accepts, taken alone by a refusal: microseconds
  // of waiting, and only while the process is out of descriptors.
  std::shared_mutex accepting_;
  std::mutex mutex_;  // guards entries_ and, with it, closing
  struct Entry {
    runtime::EventLoop* loop = nullptr;
    runtime::Registration* registration = nullptr;
  };
  std::vector<Entry> entries_;
};

}  // namespace vantrel::tcp
