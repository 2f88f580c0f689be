// Feeds arbitrary argument lists to the command-line parser: the input is
// cut at NUL bytes, the first piece naming the program.

#include "cli/command_line.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool startsWithAny(const std::string& text, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (std::string_view(text).starts_with(p)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t nul = input.find('\0', start);
    pieces.emplace_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const std::string program = pieces.front();
  const std::vector<std::string> args(pieces.begin() + 1, pieces.end());

  using vantrel::cli::CommandLine;
  const CommandLine line = vantrel::cli::parseCommandLine(args);

  // Every position taken as a value of -c follows a -c without "=".
  size_t previous = 0;
  for (size_t pos : line.configValuePositions) {
    if (pos == 0 || pos >= args.size() || pos <= previous) std::abort();
    const std::string& option = args[pos - 1];
    if (option != "-c" && option != "--c") std::abort();
    previous = pos;
  }
  switch (line.outcome) {
    case CommandLine::Outcome::run: {
      if (!line.message.empty()) std::abort();
      // The path is the default or a value that stands in the arguments.
      bool found = line.configPath == vantrel::cli::kDefaultConfig;
      for (const auto& arg : args)
        found = found || arg == line.configPath ||
                std::string_view(arg).ends_with("=" + line.configPath);
      if (!found) std::abort();
      break;
    }
    case CommandLine::Outcome::help:
      if (!line.message.empty()) std::abort();
      break;
    case CommandLine::Outcome::error:
      if (!startsWithAny(line.message, {"bad flag syntax: ", "flag provided but not defined: -",
                                        "invalid boolean value \"", "flag needs an argument: -"}))
        std::abort();
      break;
  }

  const std::string usage = vantrel::cli::usageText(program);
  if (!std::string_view(usage).starts_with("Usage of " + program + ":\n")) std::abort();
  return 0;
}
