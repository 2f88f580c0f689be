#include "udp/client_admit.h"

#include "runtime/spawn.h"
#include "runtime/wait_group.h"

#include <utility>

namespace vantrel::udp {

namespace {

asio::awaitable<void> closeThere(std::shared_ptr<DeadlineSocket> socket, ClientPort port,
                                 Clock::time_point lastUse,
                                 std::shared_ptr<runtime::WaitGroup> closing) {
  runtime::WaitGroupRelease release(*closing);
  port.restFrom(lastUse);
  socket->close();
  co_return;
}

}  // namespace

asio::awaitable<void> closeAndWait(ReclaimedSocket reclaimed) {
  auto closing = std::make_shared<runtime::WaitGroup>();
  closing->add(1);
  runtime::spawnTask(reclaimed.home->executor(),
                     closeThere(std::move(reclaimed.socket), std::move(reclaimed.port),
                                reclaimed.lastUse, closing));
  co_await closing->wait();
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
