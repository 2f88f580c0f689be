#pragma once
// Socket helpers shared by the modes: addresses, descriptors, the clock.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace bench {

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family() const { return addr.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// "127.0.0.1:80" or "[::1]:80": literals only, the bench resolves no names.
std::optional<Endpoint> parseEndpoint(const std::string& text);
std::string renderEndpoint(const Endpoint& endpoint);
// The address a socket is bound to.
Endpoint localEndpoint(int fd);

void setNonBlocking(int fd);
void setNoDelay(int fd);

// A blocking connect, then TCP_NODELAY and non-blocking mode; an invalid
// Fd (errno set) on failure.
Fd connectTcp(const Endpoint& to);
// For an IPv4 loopback target, binds the socket to one of the loopback
// addresses 127.0.0.2 to 127.0.0.251 (chosen by `n`) with the port left to
// connect: every source address has a port range of its own, so a high
// connection rate does not wait for TIME_WAIT ports. Other targets: no-op.
bool bindSource(int fd, const Endpoint& target, uint64_t n);
// Writes all of `data`, waiting for room as needed; false on a failure.
bool sendAll(int fd, const void* data, size_t size);

// Monotonic nanoseconds.
uint64_t nowNs();
// CPU nanoseconds the calling thread has used.
uint64_t threadCpuNs();
// Sleeps until the monotonic clock reads `ns`.
void sleepUntilNs(uint64_t ns);

// Prints "vantrel-bench: what: strerror" on standard error.
void complain(const std::string& what, int error);

}  // namespace bench
