#pragma once
// A non-blocking UDP socket bound to a port of its own on 127.0.0.1, and
// what it is bound to, for tests of the receiving side.

#include "sys/unique_fd.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <asio/ip/udp.hpp>

namespace vantrel::udp {

struct Bound {
  Bound() {
    const asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd.get(), any.data(), static_cast<socklen_t>(any.size())), 0);
    socklen_t length = static_cast<socklen_t>(local.capacity());
    EXPECT_EQ(::getsockname(fd.get(), local.data(), &length), 0);
    local.resize(length);
  }
  sys::UniqueFd fd;
  asio::ip::udp::endpoint local;
};

}  // namespace vantrel::udp
