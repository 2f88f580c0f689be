/*
 * Turns the argument list into one CommandLine record and builds the usage text. parseCommandLine
 * goes from left to right and applies each option as it meets it, so a later -c or -d overrides an
 * earlier one. The first argument that is not an option ends the walk, and a help request or an
 * error ends it at once. Nothing is printed here: the caller acts on the outcome and message.
 */
#include "cli/command_line.h"

#include "console/quote.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>

namespace vantrel::cli {

namespace {

// Only these exact spellings count, so "tRUE" gives nullopt, which means refused and not false.
std::optional<bool> parseBool(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (value == t) return true;
  for (auto f : kFalse)
    if (value == f) return false;
  return std::nullopt;
}

// Takes over the record built so far, so options read before the error keep their values.
CommandLine fail(CommandLine line, std::string message) {
  line.outcome = CommandLine::Outcome::error;
  line.message = std::move(message);
  return line;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option or a lone "-" ends the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--"
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(std::move(line), fmt::format("bad flag syntax: {}", arg));
    std::optional<std::string_view> value;
    // The first "=" splits the argument: "-c=a=b" has the name "c" and the value "a=b".
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "d") {
      // A bare -d never takes the next argument. In "-d false" the switch is on, and "false" then
      // ends the options.
      if (!value) {
        line.daemon = true;
        continue;
      }
      const auto parsed = parseBool(*value);
      if (!parsed)
        return fail(std::move(line), fmt::format("invalid boolean value {} for -{}: parse error",
                                                 console::quote(*value), name));
      line.daemon = *parsed;
    } else if (name == "c") {
      if (!value) {
        if (i + 1 >= args.size())
          return fail(std::move(line), fmt::format("flag needs an argument: -{}", name));
        // Stepping over the value keeps the loop from reading it as an option; even "-d" is taken
        // as a path here. The form "-c=PATH" leaves no position behind.
        ++i;
        line.configValuePositions.push_back(i);
        value = args[i];
      }
      line.configPath = std::string(*value);
    } else if (name == "h" || name == "help") {
      line.outcome = CommandLine::Outcome::help;
      return line;
    } else {
      return fail(std::move(line), fmt::format("flag provided but not defined: -{}", name));
    }
  }
  return line;
}

std::string usageText(const std::string& programName) {
  return fmt::format(
      "Usage of {}:\n"
      "  -c string\n"
      "    \t指定配置文件 (default {})\n"
      "  -d\t守护进程模式\n",
      programName, console::quote(kDefaultConfig));
}

}  // namespace vantrel::cli
