/*
 * Wraps the socket, address and clock calls that the modes share. Text becomes an Endpoint, which
 * carries both the address and the exact length that bind and connect need, and goes back to text
 * for messages. Failures are reported through the return value, with errno left for complain()
 * where the caller wants the reason. The time functions count in nanoseconds, and sleepUntilNs()
 * takes times on the scale of nowNs().
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cstring>
#include <ctime>

namespace bench {

std::optional<Endpoint> parseEndpoint(const std::string& text) {
  // The last colon is the separator, because an IPv6 address has colons of its own: "[::1]:80"
  // splits into "[::1]" and 80.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  const int port = std::atoi(text.c_str() + colon + 1);
  if (port < 0 || port > 65535) return std::nullopt;
  Endpoint endpoint;
  // Only the brackets select IPv6; a bare "::1" goes on to the IPv4 parser and is refused there.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&endpoint.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
    endpoint.len = sizeof(sockaddr_in6);
    return endpoint;
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&endpoint.addr);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) return std::nullopt;
  endpoint.len = sizeof(sockaddr_in);
  return endpoint;
}

std::string renderEndpoint(const Endpoint& endpoint) {
  char host[INET6_ADDRSTRLEN] = {};
  if (endpoint.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&endpoint.addr);
  ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(in4->sin_port));
}

Endpoint localEndpoint(int fd) {
  Endpoint endpoint;
  // getsockname reads the length as the room available and writes back the real size of the
  // address.
  endpoint.len = sizeof endpoint.addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&endpoint.addr), &endpoint.len);
  return endpoint;
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void setNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Fd connectTcp(const Endpoint& to) {
  Fd fd(::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  // The socket is still blocking here, so connect returns with the final result. Made non-blocking
  // earlier, it would report EINPROGRESS, which this loop takes as a failure.
  while (::connect(fd.get(), to.sa(), to.len) != 0) {
    if (errno == EINTR) continue;
    // The close inside reset() may change errno, so the reason is saved around it.
    const int error = errno;
    fd.reset();
    errno = error;
    return fd;
  }
  setNoDelay(fd.get());
  setNonBlocking(fd.get());
  return fd;
}

bool bindSource(int fd, const Endpoint& target, uint64_t n) {
  const auto* to = reinterpret_cast<const sockaddr_in*>(&target.addr);
  if (target.family() != AF_INET || (ntohl(to->sin_addr.s_addr) >> 24) != 127) return true;
  // Without this option bind would reserve a port at once, before the target is known; with it,
  // connect can share a port among different targets.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(n % 250));
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0;
}

// Works on blocking and non-blocking sockets. On false, part of the data may already have been
// sent, so the stream cannot be resumed from the start.
bool sendAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n > 0) {
      bytes += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd waiting{fd, POLLOUT, 0};
      // The 5 seconds limit each wait for room, not the whole transfer.
      if (::poll(&waiting, 1, 5000) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

uint64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Covers the calling thread only, so both readings of a difference must be taken on the thread
// being measured.
uint64_t threadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

void sleepUntilNs(uint64_t ns) {
  const timespec at{static_cast<time_t>(ns / 1'000'000'000u),
                    static_cast<long>(ns % 1'000'000'000u)};
  // The deadline is absolute, so a retry after a signal does not lengthen the sleep, and a time
  // already past returns at once. The error comes as the return value, not in errno.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

void complain(const std::string& what, int error) {
  fmt::print(stderr, "vantrel-bench: {}: {}\n", what, std::strerror(error));
}

}  // namespace bench
