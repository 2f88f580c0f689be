#pragma once
// Which loop a new relay runs on. The loop that accepted the connection
// keeps it unless another serves it clearly better, since a relay placed
// elsewhere costs a post to that loop.
//
// Two measures, because neither alone serves: the number of relays does
// not tell a loop that copies a bulk stream from one whose relays wait,
// so a request/response connection counted onto the loop of a bulk relay
// waits behind its copies while other loops sleep; and the busy share
// does not see a burst of connections, which all arrive before any of
// them has made its loop busy. Measured on two loops, one bulk stream
// running when 4 ping-pong connections arrive through the same listener:
// placed by relays alone, 3 and 2 relays a loop, a ping-pong beside the
// bulk relay, ping-pong p99 203-262 us; by busy share first, the bulk
// relay alone on its loop, 161-171 us, and a fifth more bulk.

#include <cstddef>
#include <cstdint>

namespace vantrel::tcp {

struct LoopLoad {
  uint32_t busy = 0;  // the loop's busy share, in 1/kBusyScale
  size_t relays = 0;
};

struct Placement {
  uint32_t busyScale = 1024;

  // A loop busier than the least busy one by more than this share passes
  // the relay on: a quarter is more than a loop's share wobbles from one
  // window to the next under an even load, so such a load is not sent
  // back and forth, and far less than what a bulk relay keeps busy.
  uint32_t busyMargin() const { return busyScale / 4; }

  // Of the loops no busier than the accepting one by more than half the
  // margin, the one with the fewest relays takes the relay, if the
  // accepting one runs more than that by more than one, or past 16 relays
  // by more than an eighth of its own: a steady stream of short
  // connections is then not posted for a difference of one. A burst of
  // connections, which come before any has made its loop busy, is packed
  // two to a loop rather than one to every loop: should they turn out to
  // be bulk streams, loops stay free for the interactive connections that
  // come later, which the busy share then sends there. Measured with 8
  // bulk streams and then 4 ping-pong connections through one listener on
  // 7 loops: spread one to a loop, ping-pong p99 520-536 us; two to a loop,
  // 209-242 us (direct 119-126), with the same bulk throughput.
  static size_t relaySlack(size_t relays) { return relays < 16 ? 1 : relays / 8; }

  // The index of the loop to run the relay of a connection that loop
  // `local` accepted, of `count` loops whose loads loadOf(i) gives.
  template <typename LoadOf>
  size_t choose(size_t local, size_t count, LoadOf&& loadOf) const {
    const LoopLoad mine = loadOf(local);
    size_t quietest = local;
    LoopLoad quiet = mine;
    size_t fewest = local;
    size_t fewestRelays = mine.relays;
    for (size_t i = 0; i < count; ++i) {
      if (i == local) continue;
      const LoopLoad load = loadOf(i);
      if (load.busy < quiet.busy || (load.busy == quiet.busy && load.relays < quiet.relays)) {
        quietest = i;
        quiet = load;
      }
      if (load.busy <= mine.busy + busyMargin() / 2 && load.relays < fewestRelays) {
        fewest = i;
        fewestRelays = load.relays;
      }
    }
    if (mine.busy > quiet.busy + busyMargin()) return quietest;
    if (fewestRelays + relaySlack(mine.relays) < mine.relays) return fewest;
    return local;
  }
};

}  // namespace vantrel::tcp
