#include "tcp/stream_copy.h"

#include "tcp/pipe_pool.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vantrel::tcp {

namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;

// Bytes asked of one splice from the source: a pipe's default capacity.
constexpr size_t kSpliceChunk = 64 * 1024;
// The buffer of the copy through user space, used only while no pipe can
// be had (every descriptor taken).
constexpr size_t kBounceSize = 16 * 1024;

net::Failure ioFailure(std::string_view op, Connection& conn, std::error_code cause) {
  std::error_code ignored;
  const auto local = conn.socket.local_endpoint(ignored);
  return net::Failure::socket(op, "tcp", net::SocketAddress{local.address(), local.port()},
                              net::SocketAddress{conn.peer.address(), conn.peer.port()}, "",
                              cause);
}

std::error_code lastError() { return {errno, std::system_category()}; }

enum class Burst { drained, endOfStream, failed };

struct BurstOutcome {
  Burst end;
  std::optional<net::Failure> failure;
};

// Writes `left` bytes that wait in the pipe to the destination.
asio::awaitable<std::optional<net::Failure>> drainPipe(PipeLease& pipe, size_t left,
                                                       Connection& destination) {
  const int out = destination.socket.native_handle();
  while (left > 0) {
    const ssize_t n =
        ::splice(pipe.readEnd(), nullptr, out, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto [ec] = co_await destination.socket.async_wait(tcp::socket::wait_write,
                                                         as_tuple(asio::use_awaitable));
      if (ec) co_return ioFailure("write", destination, ec);
      continue;
    }
    co_return ioFailure("write", destination, n == 0 ? std::make_error_code(std::errc::broken_pipe)
                                                     : lastError());
  }
  co_return std::nullopt;
}

// Moves what the source holds now, through a pipe.
asio::awaitable<BurstOutcome> spliceBurst(PipeLease& pipe, Connection& source,
                                          Connection& destination) {
  const int in = source.socket.native_handle();
  for (;;) {
    const ssize_t n = ::splice(in, nullptr, pipe.writeEnd(), nullptr, kSpliceChunk,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return BurstOutcome{Burst::endOfStream, {}};
    if (n < 0) {
      if (errno == EINTR) continue;
      // The pipe is empty here, so EAGAIN means the source is.
      if (errno == EAGAIN) co_return BurstOutcome{Burst::drained, {}};
      co_return BurstOutcome{Burst::failed, ioFailure("read", source, lastError())};
    }
    if (auto failure = co_await drainPipe(pipe, static_cast<size_t>(n), destination)) {
      pipe.discard();
      co_return BurstOutcome{Burst::failed, std::move(failure)};
    }
  }
}

// The same through a buffer of ours, while no pipe can be had.
asio::awaitable<BurstOutcome> bounceBurst(Connection& source, Connection& destination) {
  auto buffer = std::make_unique<char[]>(kBounceSize);
  const int in = source.socket.native_handle();
  const int out = destination.socket.native_handle();
  for (;;) {
    const ssize_t n = ::recv(in, buffer.get(), kBounceSize, MSG_DONTWAIT);
    if (n == 0) co_return BurstOutcome{Burst::endOfStream, {}};
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) co_return BurstOutcome{Burst::drained, {}};
      co_return BurstOutcome{Burst::failed, ioFailure("read", source, lastError())};
    }
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      const ssize_t m =
          ::send(out, buffer.get() + done, static_cast<size_t>(n) - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (m > 0) {
        done += static_cast<size_t>(m);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) {
        auto [ec] = co_await destination.socket.async_wait(tcp::socket::wait_write,
                                                           as_tuple(asio::use_awaitable));
        if (ec) co_return BurstOutcome{Burst::failed, ioFailure("write", destination, ec)};
        continue;
      }
      co_return BurstOutcome{Burst::failed, ioFailure("write", destination, lastError())};
    }
    // A bounce burst ends after one buffer, so a pipe is tried again soon.
    co_return BurstOutcome{Burst::drained, {}};
  }
}

}  // namespace

asio::awaitable<std::optional<net::Failure>> copyStream(Connection& source,
                                                        Connection& destination) {
  PipeLease pipe;
  for (;;) {
    // Try first: bytes are often there already, and a wait costs a round
    // through the event loop.
    BurstOutcome burst = pipe.acquire() ? co_await spliceBurst(pipe, source, destination)
                                        : co_await bounceBurst(source, destination);
    // A pipe still held is empty: a failed write discards its pipe.
    if (pipe.held()) pipe.release();
    if (burst.end == Burst::endOfStream) co_return std::nullopt;
    if (burst.end == Burst::failed) co_return std::move(burst.failure);
    auto [ec] =
        co_await source.socket.async_wait(tcp::socket::wait_read, as_tuple(asio::use_awaitable));
    if (ec) co_return ioFailure("read", source, ec);
  }
}

}  // namespace vantrel::tcp
