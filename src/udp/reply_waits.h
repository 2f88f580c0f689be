#pragma once
// The bounds on what an exchange may cost while it waits.
//
// Waiting for its reply an exchange costs only a count and a time on its
// client's entry, so the exchanges waiting for their replies have no bound
// but the one per client below, which keeps the client's count, and the
// lines that its time-outs print together, far from any limit; a client
// below it has every reply relayed. At that bound a datagram is not sent: a
// datagram sent without an exchange to take its reply would leave the
// reply queued for the client's next exchange, and every later request of
// the client would get an older reply.
//
// What costs memory is a datagram that finds its client's socket without
// room: it is copied and waits on the home loop for room under the write
// deadline. Those held datagrams are bounded per client and for the
// process (ReplyWaits); at either bound the datagram is dropped with the
// send-failure line, as the system drops one it has no room for.
//
// Thread-safe: receive workers take places on their threads, the home
// loops give them back once the held datagram is out or has failed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace vantrel::udp {

// The exchanges of one client waiting for their replies. A DNS client
// cannot tell more queries apart on one socket than its 16-bit message
// identifiers number, so a real client stays below it.
inline constexpr uint32_t kMostAwaitingPerClient = 65536;
// Datagrams held until their client's socket has room, for the process: at
// most a copy of 4 KiB and a frame each, under 20 MiB together.
inline constexpr size_t kMostHeld = 4096;
// The share of one client, so that one client's full socket leaves room
// for the datagrams of the others.
inline constexpr uint32_t kMostHeldPerClient = 64;

class ReplyWaits;

// One held datagram's place under the bounds; gives it back when it goes.
// The client's counter must outlive it.
class ReplyWait {
 public:
  ReplyWait(ReplyWait&& other) noexcept
      : waits_(std::exchange(other.waits_, nullptr)), client_(other.client_) {}
  ReplyWait& operator=(ReplyWait&&) = delete;
  ReplyWait(const ReplyWait&) = delete;
  ReplyWait& operator=(const ReplyWait&) = delete;
  ~ReplyWait();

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

  // The process's one count of held datagrams, with kMostHeld and
  // kMostHeldPerClient.
  static ReplyWaits& process();

  // A place for one more held datagram of the client whose counter is
  // given; nullopt when the client or the process is at its bound.
  std::optional<ReplyWait> take(std::atomic<uint32_t>& client);

  size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  friend class ReplyWait;
  size_t most_;
  uint32_t mostPerClient_;
  std::atomic<size_t> waiting_{0};
};

}  // namespace vantrel::udp
