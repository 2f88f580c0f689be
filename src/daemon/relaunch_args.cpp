/*
 * Filters the background switch out of an argument list, so that the relaunched program does not
 * relaunch itself again.
 */
#include "daemon/relaunch_args.h"

#include <algorithm>

namespace vantrel::daemon {

bool namesBackgroundSwitch(std::string_view arg) {
  if (arg.starts_with("--"))
    arg.remove_prefix(2);
  else if (arg.starts_with("-"))
    arg.remove_prefix(1);
  else
    return false;
  // The match is exact up to an equals sign: -d=false counts, -debug does not.
  return arg == "d" || arg.starts_with("d=");
}

std::vector<std::string> relaunchArgs(const std::vector<std::string>& args,
                                      const std::vector<size_t>& configValuePositions) {
  std::vector<std::string> kept;
  kept.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // The position decides, not the text, since a path may look like the switch.
    const bool isConfigValue = std::find(configValuePositions.begin(), configValuePositions.end(),
                                         i) != configValuePositions.end();
    if (!isConfigValue && namesBackgroundSwitch(args[i])) continue;
    kept.push_back(args[i]);
  }
  return kept;
}

}  // namespace vantrel::daemon
