// The registry the shutdown closes: it gets every listener registered before
// it, in order and still open even where the forwarder has let go of its
// own reference, and refuses the ones that come later, so that a late
// listener is closed by its own forwarder.

#include "runtime/listener_registry.h"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <vector>

namespace vantrel::runtime {
namespace {

using asio::ip::tcp;

SharedListener listening(asio::io_context& loop) {
  auto listener = std::make_shared<tcp::acceptor>(loop, tcp::endpoint(tcp::v4(), 0));
  listener->listen();
  return listener;
}

// A connection to the port is accepted by the kernel while a listener is
// open on it, and refused once none is.
bool portTakesConnections(uint16_t port) {
  asio::io_context io(1);
  tcp::socket client(io);
  std::error_code ec;
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

TEST(ListenerRegistry, ShutdownGetsEveryListenerOpenAfterItsForwarderLetGo) {
  asio::io_context loop(1);
  ListenerRegistry registry;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    SharedListener listener = listening(loop);
    ports.push_back(listener->local_endpoint().port());
    ASSERT_TRUE(registry.add(listener));
    // The forwarder's own reference goes here, as when its frame ends.
  }

  auto taken = registry.takeForShutdown();
  ASSERT_EQ(taken.size(), ports.size());
  for (size_t i = 0; i < taken.size(); ++i) {
    ASSERT_TRUE(taken[i]->is_open()) << i;
    EXPECT_EQ(taken[i]->local_endpoint().port(), ports[i]) << "registration order";
    EXPECT_TRUE(portTakesConnections(ports[i])) << i;
  }
  for (auto& listener : taken) listener->close();
  for (const uint16_t port : ports) EXPECT_FALSE(portTakesConnections(port)) << port;
}

TEST(ListenerRegistry, RefusesRegistrationsAfterTheShutdownTookTheList) {
  asio::io_context loop(1);
  ListenerRegistry registry;
  ASSERT_TRUE(registry.add(listening(loop)));
  EXPECT_EQ(registry.takeForShutdown().size(), 1u);

  SharedListener late = listening(loop);
  EXPECT_FALSE(registry.add(late));
  EXPECT_TRUE(late->is_open()) << "a refused listener stays its forwarder's to close";
  EXPECT_TRUE(registry.takeForShutdown().empty()) << "a listener is handed out once";
}

}  // namespace
}  // namespace vantrel::runtime
