#pragma once
// The command line: -c PATH and the switch -d, with -h/-help for the usage.

#include <string>
#include <vector>

namespace vantrel::cli {

inline constexpr const char* kDefaultConfig = "vantrel.conf";

struct CommandLine {
  enum class Outcome { run, help, error };

  Outcome outcome = Outcome::run;
  std::string configPath = kDefaultConfig;
  bool daemon = false;
  // On Outcome::error, the message line (without its newline).
  std::string message;
  // Positions in the argument list (0 = first argument after the program
  // name) that the parser took as the value of -c.
  std::vector<size_t> configValuePositions;
};

// args are the arguments after the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The four usage lines, each with its newline.
std::string usageText(const std::string& programName);

}  // namespace vantrel::cli
