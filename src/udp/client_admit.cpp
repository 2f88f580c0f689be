#include "udp/client_admit.h"

#include "console/console.h"
#include "net/address.h"
#include "runtime/run_on_each.h"

#include <mutex>
#include <optional>
#include <utility>

namespace vantrel::udp {

namespace {

using asio::ip::udp;

asio::awaitable<void> admitInto(std::shared_ptr<ClientTable> table, udp::endpoint clientAddr,
                                ClientTable::Clock::time_point now,
                                std::optional<net::Result<ClientUse>>* result) {
  result->emplace(co_await admitClient(std::move(table), clientAddr, now));
}

}  // namespace

asio::awaitable<void> closeAndWait(ReclaimedSocket reclaimed) {
  runtime::EventLoop* const home[] = {reclaimed.home};
  co_await runtime::runOnEach(
      home, [&reclaimed](runtime::EventLoop&) { return closeOnHome(std::move(reclaimed)); });
}

asio::awaitable<net::Result<ClientUse>> admitClient(std::shared_ptr<ClientTable> table,
                                                    asio::ip::udp::endpoint clientAddr,
                                                    ClientTable::Clock::time_point now) {
  auto client = table->use(clientAddr, now);
  ClientBudget& budget = table->budget();
  for (size_t reclaims = 0;
       reclaims < kMostReclaims && !client && ClientTable::outOfDescriptors(client.failure());
       ++reclaims) {
    auto reclaimed = budget.reclaimOldest();
    if (!reclaimed) break;
    // The descriptor is free only once its own loop has closed it; until then
    // the place it held is this client's, so no other worker takes it.
    BudgetPlace place = std::move(reclaimed->place);
    const uint64_t opensBefore = budget.opens();
    co_await closeAndWait(std::move(*reclaimed));
    // Meanwhile another worker may have opened a socket for a client of its
    // own, with the descriptor just freed: only then is another reclaim
    // this client's due. Otherwise the open's failure stands.
    const bool takenMeanwhile = budget.opens() != opensBefore;
    client = table->use(clientAddr, now, std::move(place));
    if (!takenMeanwhile) break;
  }
  co_return client;
}

// The client's entry. At the bound, or out of descriptors, the reclaim of
// a socket runs on the forwarder's loop, since the reclaimed socket is
// closed on its own loop before the open is tried again; the worker waits
// for it. The loops never wait for a worker, so that wait always ends.
//
// New clients are admitted one at a time in the process: a descriptor that
// a reclaim frees for one worker's client is then not taken by another
// worker's new client meanwhile, which would leave the first to fail.
//
// nullopt: the datagram came from one of the process's own client sockets
// and is dropped, with its line.
std::optional<net::Result<ClientUse>> admitFromReceiver(const std::shared_ptr<ClientTable>& table,
                                                        runtime::EventLoop& own,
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
  // Guards the one step from a new client's open to its socket, the
  // reclaim at the bound included: a descriptor freed for one client must
  // not go to another's open meanwhile. The one lock held across a wait for
  // other threads (the forwarder's loop, then the reclaimed socket's home
  // loop): only receive threads take it, never a loop, so the wait always
  // ends; and it is contended only by new clients at the descriptor bound.
  static std::mutex admitting;
  std::lock_guard lock(admitting);
  auto client = table->use(clientAddr, now);
  if (client || !ClientTable::outOfDescriptors(client.failure())) return client;
  std::optional<net::Result<ClientUse>> admitted;
  runtime::EventLoop* const ownLoop[] = {&own};
  runtime::runOnEachBlocking(
      ownLoop, [&](runtime::EventLoop&) { return admitInto(table, clientAddr, now, &admitted); });
  return std::move(*admitted);
}

}  // namespace vantrel::udp
