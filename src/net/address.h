#pragma once
// How a socket address is printed, and how a UDP client is keyed: dotted
// decimal for IPv4 and IPv4-mapped IPv6, RFC 5952 text for other IPv6, the
// zone after "%", brackets around a host that holds a colon, then the port.

#include <asio/ip/address.hpp>
#include <asio/ip/basic_endpoint.hpp>

#include <cstdint>
#include <string>

namespace vantrel::net {

std::string renderHost(const asio::ip::address& address);
std::string renderAddress(const asio::ip::address& address, uint16_t port);

template <typename Protocol>
std::string renderAddress(const asio::ip::basic_endpoint<Protocol>& endpoint) {
  return renderAddress(endpoint.address(), endpoint.port());
}

}  // namespace vantrel::net
