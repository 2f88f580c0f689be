#pragma once
// CPU lists as taskset and /sys write them ("0-3,8"), and pinning the
// calling thread to one.

#include <optional>
#include <string>
#include <vector>

namespace bench {

// nullopt when the text is not a list of CPUs and ranges.
std::optional<std::vector<int>> parseCpuList(const std::string& text);
// False (errno set) when the kernel refused; an empty list pins nothing.
bool pinThisThread(const std::vector<int>& cpus);

}  // namespace bench
