#pragma once
// A failure as a value: what went wrong, where, and why. Its text is built
// only when a console line prints it.

#include <fmt/format.h>
#include <asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace vantrel::net {

// Causes of our own, beside the system's error numbers.
// waitBound: a datagram not sent, since its client has as many exchanges
// waiting for a reply as it may.
enum class NetErrc { timeout = 1, closed = 2, waitBound = 3 };
const std::error_category& netCategory();
inline std::error_code make_error_code(NetErrc e) {
  return {static_cast<int>(e), netCategory()};
}

struct SocketAddress {
  asio::ip::address address;
  uint16_t port = 0;
};

struct Failure {
  // A failed socket operation: op ("listen", "dial", "read", ...), network
  // ("tcp", "udp"), the addresses it had, the system call and the cause.
  std::string_view op;
  std::string_view network;
  std::optional<SocketAddress> local;
  std::optional<SocketAddress> remote;
  std::string_view syscall;
  std::error_code cause;
  // A failure that is not a socket operation (a name lookup, a file) carries
  // its whole description here instead.
  std::string text;

  static Failure socket(std::string_view op, std::string_view network,
                        std::optional<SocketAddress> local, std::optional<SocketAddress> remote,
                        std::string_view syscall, std::error_code cause) {
    // Filled in member by member: g++ 12 under the sanitizers takes the copy
    // of an empty optional address in an aggregate for a read of
    // uninitialised memory.
    Failure f;
    f.op = op;
    f.network = network;
    if (local) f.local.emplace(*local);
    if (remote) f.remote.emplace(*remote);
    f.syscall = syscall;
    f.cause = cause;
    return f;
  }
  static Failure described(std::string text) {
    Failure f;
    f.text = std::move(text);
    return f;
  }
};

// The system's description of an error number, as a cause: "connection
// refused", "no such file or directory".
std::string describeErrno(int error);
std::string describeCause(std::error_code cause);
std::string describe(const Failure& failure);

// "open PATH: cause" and "read PATH: cause".
Failure fileFailure(std::string_view op, std::string_view path, int error);

// Either a value or the failure that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T* operator->() { return &value(); }
  T& operator*() { return value(); }
  const Failure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace vantrel::net

template <>
struct std::is_error_code_enum<vantrel::net::NetErrc> : std::true_type {};

template <>
struct fmt::formatter<vantrel::net::Failure> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const vantrel::net::Failure& failure, Context& ctx) const {
    const std::string text = vantrel::net::describe(failure);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
