#pragma once
// A forwarder's one listening socket, which every loop accepts on: each
// loop has its own entry for it in its epoll set, exclusive, so that one
// pending connection wakes one loop. The descriptor itself is one, owned
// here; the loops' entries only borrow it.

#include "runtime/event_loop.h"
#include "runtime/listener_registry.h"
#include "runtime/registration.h"
#include "sys/unique_fd.h"

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <mutex>
#include <system_error>
#include <vector>

namespace vantrel::tcp {

class Listener final : public runtime::RegisteredListener {
 public:
  // loops is how many loops may accept on it, each by its index.
  Listener(sys::UniqueFd fd, size_t loops);
  ~Listener() override;

  bool isOpen() const override { return !closed_.load(std::memory_order_acquire); }
  asio::ip::tcp::endpoint localEndpoint() const override { return local_; }
  std::error_code close() override;

  // Closes a listener on which no loop has begun to accept yet, on any
  // thread, without waiting.
  void closeUnused();

  int fd() const { return fd_.get(); }

  // On loop: the loop's entry for the listener, which accepts until close()
  // takes it back. False once the listener is closed: the loop must not
  // touch the descriptor then.
  bool attach(runtime::EventLoop& loop, runtime::Registration* entry);
  // On loop, when its accepting ends by itself.
  void detach(runtime::EventLoop& loop);

 private:
  void stopOn(size_t loop);

  sys::UniqueFd fd_;
  asio::ip::tcp::endpoint local_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;  // guards entries_ and, with it, closing
  struct Entry {
    runtime::EventLoop* loop = nullptr;
    runtime::Registration* registration = nullptr;
  };
  std::vector<Entry> entries_;
};

}  // namespace vantrel::tcp
