#pragma once
// The configuration record and its reader.

#include "net/host_port.h"

#include <optional>
#include <string>
#include <unordered_map>

namespace vantrel::config {

// One forwarding entry: both addresses parsed once, by the check that
// accepted them, each with its text as written in the file.
struct Entry {
  net::HostPort listenAddr;
  net::HostPort targetAddr;
};

// Keyed by the local address text as written, so that a later entry with
// the same text replaces the earlier one.
using AddressTable = std::unordered_map<std::string, Entry>;

struct GlobalSection {
  AddressTable LT;  // TCP entries
  AddressTable LU;  // UDP entries
};

struct Config {
  GlobalSection Global;
};

struct ParsedConfig {
  Config config;  // on failure: the entries accepted before the failing line
  std::optional<std::string> failure;
};

ParsedConfig parseConfig(const std::string& filename);

}  // namespace vantrel::config
