#pragma once
// The configuration record and its reader.

#include <optional>
#include <string>
#include <unordered_map>

namespace vantrel::config {

// Local address text -> target address text, both as written in the file.
using AddressTable = std::unordered_map<std::string, std::string>;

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
