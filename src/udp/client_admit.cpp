#include "udp/client_admit.h"

#include "runtime/run_on_each.h"

#include <utility>

namespace vantrel::udp {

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

}  // namespace vantrel::udp
