#pragma once
// Moving the bytes of one direction of a relay, from a source connection to
// a destination connection, until the source's end of stream.

#include "net/failure.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <optional>

namespace vantrel::tcp {

// A connection together with its peer's address as it was when the
// connection was made; the system forgets the peer once it resets.
struct Connection {
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint peer;
};

// Copies in the kernel (splice through a pipe) as bytes arrive, and writes
// every byte on in order before it reads more. Returns nothing at end of
// stream, else the read or write failure that ended the copy.
asio::awaitable<std::optional<net::Failure>> copyStream(Connection& source,
                                                        Connection& destination);

}  // namespace vantrel::tcp
