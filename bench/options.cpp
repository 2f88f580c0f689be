/*
 * Stores the command line as text and converts a value only when it is asked for. Repeated names
 * are all kept in command-line order: all() returns every one, while text(), and through it
 * number() and real(), takes the last.
 */
#include "options.h"

#include <cstdlib>

namespace bench {

std::optional<Options> Options::parse(const std::vector<std::string>& args, std::string& error) {
  Options options;
  if (args.empty()) {
    error = "no mode given";
    return std::nullopt;
  }
  options.mode_ = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The value itself is not examined, so "--size -5" is accepted as a pair.
    if (arg.rfind("--", 0) != 0 || i + 1 >= args.size()) {
      error = "expected --name value at " + arg;
      return std::nullopt;
    }
    options.values_.emplace(arg.substr(2), args[i + 1]);
    ++i;
  }
  return options;
}

std::string Options::text(const std::string& name, const std::string& fallback) const {
  auto range = values_.equal_range(name);
  if (range.first == range.second) return fallback;
  // Equal keys keep their insertion order, so with "--size 1 --size 2" this is "2".
  return std::prev(range.second)->second;
}

std::vector<std::string> Options::all(const std::string& name) const {
  std::vector<std::string> found;
  auto range = values_.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
  return found;
}

long Options::number(const std::string& name, long fallback) const {
  if (!has(name)) return fallback;
  // Conversion stops at the first character that does not fit: "10s" gives 10, and a text with no
  // digits gives 0.
  return std::strtol(text(name).c_str(), nullptr, 10);
}

double Options::real(const std::string& name, double fallback) const {
  if (!has(name)) return fallback;
  return std::strtod(text(name).c_str(), nullptr);
}

}  // namespace bench
