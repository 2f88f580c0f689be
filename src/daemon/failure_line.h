#pragma once
// The one console line that carries a date: a relaunch that failed.

#include <ctime>
#include <string>
#include <string_view>

namespace vantrel::daemon {

// "YYYY/MM/DD HH:MM:SS 无法启动新实例: description\n" for the local time
// in when.
std::string relaunchFailureLine(const std::tm& when, std::string_view description);

// The current local time.
std::tm localNow();

}  // namespace vantrel::daemon
