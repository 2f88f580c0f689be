#pragma once
// The command line of the load generator: a mode, then --name value pairs.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class Options {
 public:
  // nullopt (with the reason in `error`) when a pair is incomplete.
  static std::optional<Options> parse(const std::vector<std::string>& args, std::string& error);

  const std::string& mode() const { return mode_; }
  bool has(const std::string& name) const { return values_.count(name) > 0; }
  std::string text(const std::string& name, const std::string& fallback = "") const;
  // The last value of a repeatable option first-to-last.
  std::vector<std::string> all(const std::string& name) const;
  long number(const std::string& name, long fallback) const;
  double real(const std::string& name, double fallback) const;

 private:
  std::string mode_;
  std::multimap<std::string, std::string> values_;
};

}  // namespace bench
