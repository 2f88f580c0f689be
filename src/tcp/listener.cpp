#include "tcp/listener.h"

#include "runtime/run_on_each.h"
#include "tcp/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::tcp {

Listener::Listener(sys::UniqueFd fd, size_t loops)
    : fd_(std::move(fd)),
      number_(fd_.get()),
      local_(tcp::localEndpoint(number_)),
      entries_(loops) {}

Listener::~Listener() = default;

int Listener::accept(asio::ip::tcp::endpoint& peer) {
  std::shared_lock lock(accepting_);
  socklen_t length = static_cast<socklen_t>(peer.capacity());
  const int fd = ::accept4(number_, peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) peer.resize(length);
  return fd;
}

AcceptReserve::Refusal Listener::refusePending() {
  std::unique_lock lock(accepting_);
  return reserve_.refusePending(number_);
}

bool Listener::attach(runtime::EventLoop& loop, runtime::Registration* entry) {
  loop.assertInLoop();
  std::lock_guard lock(mutex_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  entries_.at(loop.index()) = Entry{&loop, entry};
  return true;
}

void Listener::detach(runtime::EventLoop& loop) {
  loop.assertInLoop();
  std::lock_guard lock(mutex_);
  entries_.at(loop.index()) = Entry{};
}

void Listener::stopOn(runtime::EventLoop& loop) {
  loop.assertInLoop();
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    entry = std::exchange(entries_.at(loop.index()), Entry{});
  }
  // The entry borrows the descriptor: it leaves the loop's set and its
  // waiting accept ends, and the descriptor stays open for the others.
  if (entry.registration != nullptr) (void)entry.registration->release().release();
}

namespace {

// On the loop: its entry leaves, whatever state it is in.
asio::awaitable<void> stopAccepting(Listener* listener, runtime::EventLoop& loop) {
  listener->stopOn(loop);
  co_return;
}

}  // namespace

std::error_code Listener::close() {
  std::vector<runtime::EventLoop*> accepting;
  {
    std::lock_guard lock(mutex_);
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
    for (const Entry& entry : entries_)
      if (entry.loop != nullptr) accepting.push_back(entry.loop);
  }
  // Each loop takes its entry out itself, between two of its turns: once
  // all have, no loop can be inside an accept on the descriptor, and closing
  // it cannot hand its number to a socket that a late accept would use. A
  // loop that detached meanwhile finds its entry empty.
  runtime::runOnEachBlocking(
      accepting, [this](runtime::EventLoop& loop) { return stopAccepting(this, loop); });
  if (::close(fd_.release()) != 0) return {errno, std::system_category()};
  return {};
}

void Listener::closeUnused() {
  closed_.store(true, std::memory_order_release);
  fd_.reset();
}

}  // namespace vantrel::tcp
