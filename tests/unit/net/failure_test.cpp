// The text of a failure as console lines print it.

#include "net/failure.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/error.hpp>

#include <cerrno>
#include <optional>
#include <string>

namespace vantrel::net {
namespace {

SocketAddress at(const char* literal, uint16_t port) {
  return SocketAddress{asio::ip::make_address(literal), port};
}

struct SocketCase {
  std::string op;
  std::string network;
  std::optional<SocketAddress> local;
  std::optional<SocketAddress> remote;
  std::string syscall;
  std::error_code cause;
  std::string text;
};

void PrintTo(const SocketCase& c, std::ostream* os) {
  *os << c.text;
}

class SocketFailure : public ::testing::TestWithParam<SocketCase> {};

TEST_P(SocketFailure, NamesOperationAddressesAndCause) {
  const auto& c = GetParam();
  const Failure failure = Failure::socket(c.op, c.network, c.local, c.remote, c.syscall, c.cause);
  EXPECT_EQ(describe(failure), c.text);
  EXPECT_EQ(fmt::format("{}", failure), c.text);
  EXPECT_EQ(fmt::format("x {} y", failure), "x " + c.text + " y");
}

std::error_code sys(int e) {
  return {e, std::system_category()};
}

INSTANTIATE_TEST_SUITE_P(
    Table, SocketFailure,
    ::testing::Values(
        SocketCase{"dial", "tcp", std::nullopt, at("127.0.0.1", 1), "connect", sys(ECONNREFUSED),
                   "dial tcp 127.0.0.1:1: connect: connection refused"},
        SocketCase{"listen", "tcp", at("0.0.0.0", 80), std::nullopt, "bind", sys(EADDRINUSE),
                   "listen tcp 0.0.0.0:80: bind: address already in use"},
        SocketCase{"listen", "tcp", std::nullopt, std::nullopt, "socket", sys(EMFILE),
                   "listen tcp: socket: too many open files"},
        SocketCase{"read", "tcp", at("127.0.0.1", 5000), at("::ffff:127.0.0.1", 41000), "read",
                   sys(ECONNRESET),
                   "read tcp 127.0.0.1:5000->127.0.0.1:41000: read: connection reset by peer"},
        SocketCase{"write", "tcp", at("::1", 5000), at("2001:db8::1", 443), "write", sys(EPIPE),
                   "write tcp [::1]:5000->[2001:db8::1]:443: write: broken pipe"},
        SocketCase{"readfrom", "udp", at("::", 53), std::nullopt, "", NetErrc::closed,
                   "readfrom udp [::]:53: use of closed network connection"},
        SocketCase{"read", "udp", at("192.0.2.1", 40000), at("192.0.2.2", 53), "", NetErrc::timeout,
                   "read udp 192.0.2.1:40000->192.0.2.2:53: i/o timeout"},
        SocketCase{"writeto", "udp", std::nullopt, at("10.0.0.1", 9), "sendto", sys(EHOSTUNREACH),
                   "writeto udp 10.0.0.1:9: sendto: no route to host"},
        SocketCase{"accept", "tcp", at("0.0.0.0", 8080), std::nullopt, "accept4", sys(ECONNABORTED),
                   "accept tcp 0.0.0.0:8080: accept4: software caused connection abort"},
        SocketCase{"dial", "tcp", at("0.0.0.0", 0), at("192.0.2.1", 80), "connect",
                   std::make_error_code(std::errc::network_unreachable),
                   "dial tcp 0.0.0.0:0->192.0.2.1:80: connect: network is unreachable"},
        SocketCase{"dial", "tcp", std::nullopt, at("192.0.2.1", 80), "connect",
                   asio::error::timed_out, "dial tcp 192.0.2.1:80: connect: connection timed out"},
        SocketCase{"accept", "tcp", at("::", 1), std::nullopt, "", asio::error::operation_aborted,
                   "accept tcp [::]:1: operation canceled"}));

TEST(DescribedFailure, IsItsOwnText) {
  EXPECT_EQ(describe(Failure::described("lookup nohost: name or service not known")),
            "lookup nohost: name or service not known");
  EXPECT_EQ(fmt::format("{}", Failure::described("")), "");
}

struct ErrnoCase {
  int error;
  std::string text;
};

class Errno : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(Errno, IsTheSystemTextInSmallLetters) {
  EXPECT_EQ(describeErrno(GetParam().error), GetParam().text);
  EXPECT_EQ(describeCause(sys(GetParam().error)), GetParam().text);
  EXPECT_EQ(describeCause(std::error_code(GetParam().error, std::generic_category())),
            GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Errno,
    ::testing::Values(ErrnoCase{ENOENT, "no such file or directory"},
                      ErrnoCase{EISDIR, "is a directory"}, ErrnoCase{EACCES, "permission denied"},
                      ErrnoCase{ECONNREFUSED, "connection refused"},
                      ErrnoCase{EADDRNOTAVAIL, "cannot assign requested address"},
                      ErrnoCase{EIO, "input/output error"}, ErrnoCase{EINVAL, "invalid argument"}));

TEST(FileFailure, NamesOperationAndPathAsGiven) {
  EXPECT_EQ(describe(fileFailure("open", "vantrel.conf", ENOENT)),
            "open vantrel.conf: no such file or directory");
  EXPECT_EQ(describe(fileFailure("read", "/etc/", EISDIR)), "read /etc/: is a directory");
  EXPECT_EQ(describe(fileFailure("open", "a b/ü {}.conf", EACCES)),
            "open a b/ü {}.conf: permission denied");
}

TEST(CauseText, OwnCausesReadAsTheirText) {
  EXPECT_EQ(describeCause(NetErrc::timeout), "i/o timeout");
  EXPECT_EQ(describeCause(NetErrc::closed), "use of closed network connection");
}

TEST(CauseText, AsioCausesBeginWithASmallLetter) {
  EXPECT_EQ(describeCause(asio::error::eof), "end of file");
  EXPECT_EQ(describeCause(asio::error::host_not_found), "host not found (authoritative)");
}

}  // namespace
}  // namespace vantrel::net
