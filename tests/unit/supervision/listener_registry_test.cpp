// The registry the shutdown closes: it gets every listener registered before
// it, in order and still open even where the forwarder has let go of its
// own reference, and refuses the ones that come later, so that a late
// listener is closed by its own forwarder.

#include "supervision/listener_registry.h"

#include "sys/unique_fd.h"
#include "tcp/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

namespace vantrel::supervision {
namespace {

// A listening socket on a loopback port of its own, on which no loop
// accepts yet.
SharedListener listening() {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  return std::make_shared<tcp::Listener>(std::move(fd), 1);
}

// A connection to the port is accepted by the kernel while a listener is
// open on it, and refused once none is.
bool portTakesConnections(uint16_t port) {
  sys::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return ::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

TEST(ListenerRegistry, ShutdownGetsEveryListenerOpenAfterItsForwarderLetGo) {
  ListenerRegistry registry;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    SharedListener listener = listening();
    ports.push_back(listener->boundAddress().port);
    ASSERT_TRUE(registry.add(listener));
    // The forwarder's own reference goes here, as when its frame ends.
  }

  auto taken = registry.takeForShutdown();
  ASSERT_EQ(taken.size(), ports.size());
  for (size_t i = 0; i < taken.size(); ++i) {
    ASSERT_TRUE(taken[i]->isOpen()) << i;
    EXPECT_EQ(taken[i]->boundAddress().port, ports[i]) << "registration order";
    EXPECT_TRUE(portTakesConnections(ports[i])) << i;
  }
  for (auto& listener : taken) EXPECT_FALSE(listener->close());
  for (const uint16_t port : ports) EXPECT_FALSE(portTakesConnections(port)) << port;
}

TEST(ListenerRegistry, RefusesRegistrationsAfterTheShutdownTookTheList) {
  ListenerRegistry registry;
  ASSERT_TRUE(registry.add(listening()));
  EXPECT_EQ(registry.takeForShutdown().size(), 1u);

  SharedListener late = listening();
  EXPECT_FALSE(registry.add(late));
  EXPECT_TRUE(late->isOpen()) << "a refused listener stays its forwarder's to close";
  EXPECT_TRUE(registry.takeForShutdown().empty()) << "a listener is handed out once";
}

}  // namespace
}  // namespace vantrel::supervision
