#pragma once
// The bounds on exchanges waiting for a reply. An exchange waits up to its
// deadline after its datagram went out, and every new exchange of a client
// moves the client socket's read deadline later, so a client that keeps
// sending to a silent target keeps all its exchanges waiting; without a
// bound each would hold its frames until the client stops.
//
// At a bound the datagram is still relayed to the target, but its exchange
// does not wait: the replies queued on the client's socket go, as always,
// to the oldest waiting exchange, and a reply that no exchange takes stays
// queued for the client's next one.
//
// Memory: a waiting exchange is a count of its client's and the time its
// datagram went out, so the bounds hold the process's share far below
// 64 MiB; they still stop one client from keeping thousands waiting.
//
// Thread-safe: receive workers take places on their threads, the home
// loops give them back as replies come or deadlines pass.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace vantrel::udp {

// All the process's waiting exchanges together.
inline constexpr size_t kMostWaiting = 8192;
// The exchanges waiting on one client socket: a client far ahead of its
// target's replies, without taking the whole process's share.
inline constexpr uint32_t kMostWaitingPerClient = 256;

class ReplyWaits;

// One exchange's permission to wait for its reply; gives it back when it
// goes. The client's counter must outlive it.
class ReplyWait {
 public:
  ReplyWait(ReplyWait&& other) noexcept
      : waits_(std::exchange(other.waits_, nullptr)), client_(other.client_) {}
  ReplyWait& operator=(ReplyWait&&) = delete;
  ReplyWait(const ReplyWait&) = delete;
  ReplyWait& operator=(const ReplyWait&) = delete;
  ~ReplyWait();

  // Hands the place on to an exchange that outlives this object; it is
  // given back by ReplyWaits::giveBack.
  void keep() { waits_ = nullptr; }

 private:
  friend class ReplyWaits;
  ReplyWait(ReplyWaits* waits, std::atomic<uint32_t>* client) : waits_(waits), client_(client) {}
  ReplyWaits* waits_;
  std::atomic<uint32_t>* client_;
};

class ReplyWaits {
 public:
  ReplyWaits(size_t most, uint32_t mostPerClient) : most_(most), mostPerClient_(mostPerClient) {}
  ReplyWaits(const ReplyWaits&) = delete;
  ReplyWaits& operator=(const ReplyWaits&) = delete;

  // The process's one count, with kMostWaiting and kMostWaitingPerClient.
  static ReplyWaits& process();

  // A place for one more exchange of the client whose counter is given;
  // nullopt when the client or the process is at its bound.
  std::optional<ReplyWait> take(std::atomic<uint32_t>& client);
  // Gives back n places that were kept.
  void giveBack(std::atomic<uint32_t>& client, uint32_t n);

  size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  friend class ReplyWait;
  size_t most_;
  uint32_t mostPerClient_;
  std::atomic<size_t> waiting_{0};
};

}  // namespace vantrel::udp
