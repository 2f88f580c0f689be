/*
 * Formats the dated line for a failed relaunch, and reads the clock.
 */
#include "daemon/failure_line.h"

#include <fmt/format.h>

namespace vantrel::daemon {

std::string relaunchFailureLine(const std::tm& when, std::string_view description) {
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025/01.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} 无法启动新实例: {}\n",
                     when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min,
                     when.tm_sec, description);
}

// localtime_r need not read TZ itself, hence the tzset.
std::tm localNow() {
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

}  // namespace vantrel::daemon
