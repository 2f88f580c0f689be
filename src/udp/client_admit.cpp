#include "udp/client_admit.h"

#include "console/console.h"
#include "net/address.h"
#include "runtime/run_on_each.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace vantrel::udp {

namespace {

using asio::ip::udp;

// Closes a reclaimed socket on its home loop, the one way it closes, and
// waits until its descriptor is free; its place is the caller's to keep.
void closeAndWait(ReclaimedSocket reclaimed) {
  runtime::EventLoop* const home[] = {reclaimed.home};
  runtime::runOnEachBlocking(
      home, [&reclaimed](runtime::EventLoop&) { return closeOnHome(std::move(reclaimed)); });
}

}  // namespace

// No lock spans the wait for the home loop. At the bound the place that
// moves from the reclaimed socket to this client is what keeps another
// worker from opening with it: that worker finds no place and reclaims a
// socket of its own. Below the bound, out of descriptors, another worker's
// open may take the descriptor freed here while it closes; that open is a
// client admitted too, and only then is one more socket reclaimed.
net::Result<ClientUse> admitClient(const std::shared_ptr<ClientTable>& table,
                                   const udp::endpoint& clientAddr,
                                   ClientTable::Clock::time_point now) {
  auto client = table->use(clientAddr, now);
  ClientBudget& budget = table->budget();
  for (size_t reclaims = 0;
       reclaims < kMostReclaims && !client && ClientTable::outOfDescriptors(client.failure());
       ++reclaims) {
    // Counted before the reclaim, so that an open which comes between it
    // and the close is seen as well.
    const uint64_t opensBefore = budget.opens();
    auto reclaimed = budget.reclaimOldest();
    if (!reclaimed) break;
    BudgetPlace place = std::move(reclaimed->place);
    closeAndWait(std::move(*reclaimed));
    const bool takenMeanwhile = budget.opens() != opensBefore;
    client = table->use(clientAddr, now, std::move(place));
    // No client socket was opened meanwhile: what took the freed
    // descriptor, if anything did, was no client, and reclaiming more for
    // it would cost idle clients their sockets for the rest of the process.
    if (!takenMeanwhile) break;
  }
  return client;
}

std::optional<net::Result<ClientUse>> admitFromReceiver(const std::shared_ptr<ClientTable>& table,
                                                        const udp::endpoint& clientAddr,
                                                        ClientTable::Clock::time_point now) {
  if (auto known = table->find(clientAddr, now)) return net::Result<ClientUse>(std::move(*known));
  // An entry whose target is a forwarder of this process (itself, or one
  // pointing back) would otherwise forward for ever, each hop a new client
  // of the next. Only a new client is looked up, so the datagrams of known
  // clients pay nothing for it.
  if (table->budget().ports().own(clientAddr)) {
    console::outWhenRoom("UDP 转发回环，丢弃来自 {} 的数据报\n", net::renderAddress(clientAddr));
    return std::nullopt;
  }
  return admitClient(table, clientAddr, now);
}

}  // namespace vantrel::udp
