#include "net/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace vantrel::net {

std::optional<asio::ip::address> parseIpLiteral(std::string_view host) {
  // The C parser stops at a NUL byte; a text holding one is no literal.
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN || host.find('\0') != std::string_view::npos)
    return std::nullopt;
  // inet_pton reads up to a terminator, which a view need not have. The size check above leaves at
  // least one zero byte after the copy.
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, host.data(), host.size());
  asio::ip::address_v4::bytes_type v4{};
  if (::inet_pton(AF_INET, text, v4.data()) == 1)
    return asio::ip::address(asio::ip::address_v4(v4));
  asio::ip::address_v6::bytes_type v6{};
  if (::inet_pton(AF_INET6, text, v6.data()) == 1)
    return asio::ip::address(asio::ip::address_v6(v6));
  return std::nullopt;
}

namespace {

// EAI_SYSTEM only says that the cause is in errno, so the text comes from there. Other codes have
// a text of their own, whose first letter is lowered to read on after the colon.
Failure lookupFailure(const std::string& host, int gaiError, int sysError) {
  std::string cause;
  if (gaiError == EAI_SYSTEM && sysError != 0) {
    cause = describeErrno(sysError);
  } else {
    cause = ::gai_strerror(gaiError);
    if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z')
      cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  }
  return Failure::described(fmt::format("lookup {}: {}", host, cause));
}

Addresses lookup(const std::string& host) {
  // Every lookup asks the same question (any family, stream sockets), so the
  // pool may share one query among all lookups of the same host text.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return lookupFailure(host, rc, errno);
  std::vector<asio::ip::address> addresses;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    asio::ip::address address;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      address = asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      address = asio::ip::address_v6(b, sin6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  if (addresses.empty()) return lookupFailure(host, EAI_NONAME, 0);
  return addresses;
}

// The outcome travels through a completion handler, which wants a type that
// can be made empty.
struct Lookup {
  // Empty whenever failure is set.
  std::vector<asio::ip::address> addresses;
  std::optional<Failure> failure;
};

Lookup toLookup(const Addresses& outcome) {
  if (!outcome) return {{}, outcome.failure()};
  return {outcome.value(), std::nullopt};
}

// One lookup waiting on the pool; its name's outcome is posted to the loop
// that asked.
template <typename Handler, typename Executor>
class LookupWaiter final : public ResolverPool::Waiter {
 public:
  LookupWaiter(Handler handler, Executor executor)
      : handler_(std::move(handler)), work_(asio::make_work_guard(executor)) {}

  void complete(const Addresses& outcome) override { post(toLookup(outcome)); }

  // Hands the outcome to the asker's loop; the waiter may go after this.
  void post(Lookup result) {
    auto target = asio::get_associated_executor(handler_, work_.get_executor());
    asio::post(target, [handler = std::move(handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

 private:
  Handler handler_;
  asio::executor_work_guard<Executor> work_;
};

template <typename Token>
auto asyncLookup(ResolverPool& pool, asio::any_io_executor executor, std::string host,
                 Token&& token) {
  return asio::async_initiate<Token, void(Lookup)>(
      [&pool](auto handler, asio::any_io_executor ex, std::string name) {
        using Waiter = LookupWaiter<decltype(handler), asio::any_io_executor>;
        std::unique_ptr<ResolverPool::Waiter> waiter =
            std::make_unique<Waiter>(std::move(handler), ex);
        if (pool.submit(name, waiter)) return;
        // Refused: fails like a lookup that ran out of resources.
        static_cast<Waiter&>(*waiter).post(Lookup{{}, lookupFailure(name, EAI_SYSTEM, EAGAIN)});
      },
      token, std::move(executor), std::move(host));
}

}  // namespace

asio::awaitable<Result<std::vector<asio::ip::address>>> resolveHost(ResolverPool& pool,
                                                                    const HostPort& address) {
  if (address.literal) co_return std::vector<asio::ip::address>{*address.literal};
  auto executor = co_await asio::this_coro::executor;
  Lookup result = co_await asyncLookup(pool, executor, address.host, asio::use_awaitable);
  if (result.failure) co_return std::move(*result.failure);
  co_return std::move(result.addresses);
}

Result<std::vector<asio::ip::address>> resolveHostBlocking(const std::string& host) {
  if (auto literal = parseIpLiteral(host)) return std::vector<asio::ip::address>{*literal};
  return lookup(host);
}

}  // namespace vantrel::net
