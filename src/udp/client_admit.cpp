#include "udp/client_admit.h"

#include "console/console.h"
#include "net/address.h"
#include "runtime/run_on_each.h"

#include <optional>
#include <utility>

namespace vantrel::udp {

namespace {

using asio::ip::udp;

// On the reclaimed socket's home loop, the one thread that may close it.
asio::awaitable<void> useInPlaceOf(std::shared_ptr<ClientTable> table, udp::endpoint clientAddr,
                                   ClientTable::Clock::time_point now, ReclaimedSocket reclaimed,
                                   std::optional<net::Result<ClientUse>>* result) {
  result->emplace(table->use(clientAddr, now, std::move(reclaimed)));
  co_return;
}

}  // namespace

// One reclaim at most. The descriptor it frees goes to this client's open,
// since no other client's open comes between the close and it; what took
// it, if the open still finds none, was no client, and reclaiming more for
// it would cost idle clients their sockets for the rest of the process.
net::Result<ClientUse> admitClient(const std::shared_ptr<ClientTable>& table,
                                   const udp::endpoint& clientAddr,
                                   ClientTable::Clock::time_point now) {
  auto client = table->use(clientAddr, now);
  if (client || !ClientTable::outOfDescriptors(client.failure())) return client;
  auto reclaimed = table->budget().reclaimOldest();
  if (!reclaimed) return client;
  std::optional<net::Result<ClientUse>> admitted;
  runtime::EventLoop* const home[] = {reclaimed->home};
  runtime::runOnEachBlocking(home, [&](runtime::EventLoop&) {
    return useInPlaceOf(table, clientAddr, now, std::move(*reclaimed), &admitted);
  });
  return std::move(*admitted);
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
