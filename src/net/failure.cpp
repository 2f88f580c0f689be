#include "net/failure.h"

#include "net/address.h"

#include <asio/error.hpp>

#include <cstring>

namespace vantrel::net {

namespace {

class NetCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vantrel.net"; }
  std::string message(int ev) const override {
    switch (static_cast<NetErrc>(ev)) {
      case NetErrc::timeout:
        return "i/o timeout";
      case NetErrc::closed:
        return "use of closed network connection";
      case NetErrc::waitBound:
        return "too many exchanges waiting for a reply";
    }
    return "unknown network failure";
  }
};

}  // namespace

// Error categories compare by address, so the one static object has to serve every caller.
const std::error_category& netCategory() {
  static const NetCategory category;
  return category;
}

namespace {

// The C library and Asio capitalise their descriptions; inside a longer line
// they read as a clause, so the first letter is made small.
std::string asClause(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

std::string describeErrno(int error) {
  return asClause(std::system_category().message(error));
}

std::string describeCause(std::error_code cause) {
  // Asio reports error numbers in a category of its own.
  if (cause.category() == std::system_category() || cause.category() == std::generic_category() ||
      cause.category() == asio::error::get_system_category())
    return describeErrno(cause.value());
  return asClause(cause.message());
}

std::string describe(const Failure& failure) {
  // An empty operation marks ready text, which is returned unchanged.
  if (failure.op.empty()) return failure.text;
  std::string out;
  out.append(failure.op);
  out += ' ';
  out.append(failure.network);
  if (failure.local) {
    out += ' ';
    out += renderAddress(failure.local->address, failure.local->port);
  }
  if (failure.remote) {
    // With both ends known an arrow joins them; a remote end alone follows a blank.
    out += failure.local ? "->" : " ";
    out += renderAddress(failure.remote->address, failure.remote->port);
  }
  out += ": ";
  if (!failure.syscall.empty()) {
    out.append(failure.syscall);
    out += ": ";
  }
  out += describeCause(failure.cause);
  return out;
}

Failure fileFailure(std::string_view op, std::string_view path, int error) {
  return Failure::described(fmt::format("{} {}: {}", op, path, describeErrno(error)));
}

}  // namespace vantrel::net
