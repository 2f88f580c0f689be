// Feeds arbitrary bytes to the configuration reader as the content of a file.

#include "config/address_check.h"
#include "config/config.h"
#include "config/white_space.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// One in-memory file for the whole run, rewritten for every input; the
// reader opens it anew through /proc, at offset 0.
int contentFile() {
  static const int fd = ::memfd_create("config_fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

bool startsWithAny(const std::string& text, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (std::string_view(text).starts_with(p)) return true;
  return false;
}

void checkTable(const vantrel::config::AddressTable& table) {
  using namespace vantrel::config;
  for (const auto& [local, target] : table) {
    // Stored as written, trimmed, and only after both passed the check.
    if (trimSpace(local) != local || trimSpace(target) != target) std::abort();
    if (!parseAddress(local) || !parseAddress(target)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = contentFile();
  if (::ftruncate(fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const auto parsed = vantrel::config::parseConfig(path);
  checkTable(parsed.config.Global.LT);
  checkTable(parsed.config.Global.LU);
  if (parsed.failure && !startsWithAny(*parsed.failure, {"LT 配置格式错误: ", "LU 配置格式错误: ",
                                                         "本地地址格式错误: ", "目标地址格式错误: ",
                                                         "line too long"}))
    std::abort();
  return 0;
}
