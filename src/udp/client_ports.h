#pragma once
// The local addresses of the process's own client sockets, for all its UDP
// forwarders together.
//
// Those open now: a datagram that one of them sent reached one of our own
// forwarders (an entry whose target is itself, or two entries that point
// at each other), and forwarded again it would go round for ever, each hop
// a new client of the next. And those that served a client a moment ago and
// are closed now, with the target each was connected to: a reply to the
// client's last datagram may still be on its way, and a new client whose
// socket took that port toward the same target would receive it as its
// own.
//
// Thread-safe: sockets are opened on the receive workers' threads and
// closed on their home loops. Asked only for a datagram of a client that
// has no socket yet and for a new socket, never per datagram of a known
// client, so one lock is cheap enough.

#include "sys/spinning_mutex.h"

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

namespace vantrel::udp {

// An address in the form the client tables key it by: an IPv4-mapped IPv6
// address is its IPv4 address, so equal keys are the addresses that render
// alike, whichever family of socket saw them.
asio::ip::udp::endpoint clientKeyOf(const asio::ip::udp::endpoint& address);

// How long after its client's last datagram a closed client socket's port
// stays out of reach of new client sockets toward the same target: the 2 s
// an exchange waits for its reply, and as long again for a target that
// answers after the exchange gave up. A reply later than that may find the
// port another client's, as it would with no process in between. A socket
// idle for longer than this, as the least recently used one mostly is,
// does not rest at all.
inline constexpr std::chrono::seconds kPortRest{4};
// The most closed ports kept aside at once, about 170 bytes each: every
// port of the default ephemeral range (28,232) toward one target fits, so
// only more than 8,000 closes a second reach it. At the bound the oldest
// record is forgotten first, the one whose late reply is least likely.
inline constexpr size_t kMostResting = 32768;

class ClientPorts;

// One open client socket among the process's own, from its connect until
// just before its close; move-only. When it goes, its port rests as if its
// client had sent a datagram just then, or from the time given to restFrom.
class ClientPort {
 public:
  ClientPort() = default;
  ClientPort(ClientPort&& other) noexcept;
  ClientPort& operator=(ClientPort&& other) noexcept;
  ClientPort(const ClientPort&) = delete;
  ClientPort& operator=(const ClientPort&) = delete;
  ~ClientPort() { reset(); }

  bool held() const { return ports_ != nullptr; }
  void reset();
  // lastUse: when the socket's client sent its last datagram; a socket
  // that never served one passes the clock's epoch and does not rest.
  void restFrom(std::chrono::steady_clock::time_point lastUse);

 private:
  friend class ClientPorts;
  ClientPort(ClientPorts* ports, asio::ip::udp::endpoint local, asio::ip::udp::endpoint target)
      : ports_(ports), local_(local), target_(target) {}

  ClientPorts* ports_ = nullptr;
  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint target_;
};

class ClientPorts {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ClientPorts(size_t mostResting = kMostResting, Clock::duration rest = kPortRest);
  ClientPorts(const ClientPorts&) = delete;
  ClientPorts& operator=(const ClientPorts&) = delete;

  // A socket connected from local to target is one of ours until the
  // place goes.
  ClientPort hold(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& target);

  // Whether sender is the local address of one of our open client sockets.
  bool own(const asio::ip::udp::endpoint& sender);
  // Whether a socket from local toward target has closed, and its last
  // datagram went out less than the rest before now: a new client socket
  // must not keep that port.
  bool resting(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& target,
               Clock::time_point now = Clock::now());
  size_t restingCount();

 private:
  friend class ClientPort;

  struct Pair {
    asio::ip::udp::endpoint local;
    asio::ip::udp::endpoint target;
    bool operator==(const Pair&) const = default;
  };
  struct PairHash {
    size_t operator()(const Pair& pair) const;
  };
  struct Closed {
    Pair pair;
    Clock::time_point until;
  };

  void rest(const Pair& pair, Clock::time_point lastUse);
  // Under mutex_: forgets what rested long enough, and the oldest closes at
  // the bound.
  void expireLocked(Clock::time_point now, size_t room);

  const size_t mostResting_;
  const Clock::duration rest_;
  // Guards the sets below, which a new client's open on a receive thread
  // and a close on a home loop change together; held for a hash lookup or
  // an insert, so a spinning mutex.
  sys::SpinningMutex mutex_;
  // Open sockets by local address; a count, since a port could in principle
  // be shared by sockets toward different targets. As many as the client
  // sockets, which the descriptor budget bounds.
  std::unordered_map<asio::ip::udp::endpoint, uint32_t> open_;
  // Closed ones in the order they closed, and until when each pair rests.
  // A close whose rest is over stays queued until those before it go.
  std::deque<Closed> closed_;
  std::unordered_map<Pair, Clock::time_point, PairHash> restsUntil_;
};

}  // namespace vantrel::udp
