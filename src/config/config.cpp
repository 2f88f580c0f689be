/*
 * Reads the file line by line, keeps track of the section it is in and stores the LT and LU
 * entries of the global section in their tables. A malformed entry, or a failed open or read, sets
 * the failure and ends the reading, with the entries stored so far left in the result. Lines that
 * fit no known form are skipped without a message.
 */
#include "config/config.h"

#include "config/address_check.h"
#include "config/line_reader.h"
#include "config/white_space.h"
#include "net/failure.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

namespace vantrel::config {

namespace {

// One entry line of the global section: "KEY = local -> target".
std::optional<std::string> addEntry(std::string_view key, std::string_view value,
                                    AddressTable& table) {
  const size_t arrow = value.find("->");
  if (arrow == std::string_view::npos) return fmt::format("{} 配置格式错误: {}", key, value);
  const std::string_view localAddr = trimSpace(value.substr(0, arrow));
  const std::string_view targetAddr = trimSpace(value.substr(arrow + 2));
  // Only whether the check accepts each text counts here: the record keeps
  // the texts as written, and the start-up parses them for the run time.
  if (!parseAddress(localAddr)) return fmt::format("本地地址格式错误: {}", localAddr);
  if (!parseAddress(targetAddr)) return fmt::format("目标地址格式错误: {}", targetAddr);
  // A repeated local address replaces the earlier target, so the last line wins.
  table.insert_or_assign(std::string(localAddr), std::string(targetAddr));
  return std::nullopt;
}

}  // namespace

ParsedConfig parseConfig(const std::string& filename) {
  ParsedConfig out;
  int fd;
  do {
    fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.failure = net::describe(net::fileFailure("open", filename, errno));
    return out;
  }
  LineReader reader(sys::UniqueFd(fd), filename);
  std::string currentSection;
  for (;;) {
    const auto status = reader.next();
    if (status == LineReader::Status::end) return out;
    if (status == LineReader::Status::failed) {
      out.failure = reader.failure();
      return out;
    }
    const std::string_view line = trimSpace(reader.line());
    if (line.empty() || line.starts_with("//") || line.starts_with("#")) continue;
    // Tested before the equals sign, so a line ending in an opening brace starts a section even if
    // it looks like an entry. The name is the first field: "global {" gives "global", but
    // "global{" keeps the brace and matches nothing below.
    if (line.back() == '{') {
      currentSection = std::string(firstField(line));
      continue;
    }
    if (line == "}") {
      currentSection.clear();
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (currentSection != "global") continue;
    const std::string_view key = trimSpace(line.substr(0, eq));
    AddressTable* table = key == "LT"   ? &out.config.Global.LT
                          : key == "LU" ? &out.config.Global.LU
                                        : nullptr;
    if (table == nullptr) continue;
    std::string_view value = line.substr(eq + 1);
    // Only one semicolon goes; a second would stay on the port and make the check refuse the
    // target. The trim after it handles "b:80 ;".
    if (value.ends_with(';')) value.remove_suffix(1);
    value = trimSpace(value);
    if (auto failure = addEntry(key, value, *table)) {
      out.failure = std::move(failure);
      return out;
    }
  }
}

}  // namespace vantrel::config
