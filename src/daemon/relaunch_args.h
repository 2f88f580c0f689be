#pragma once
// Which of our own arguments the relaunched instance gets.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::daemon {

// "-d", "--d", and either of them followed by "=" and a value.
bool namesBackgroundSwitch(std::string_view arg);

// args are the arguments after the program name; configValuePositions are
// the positions in args that the option parser took as the value of -c.
// Every argument that names the switch is left out, wherever it stands,
// except one that was read as a configuration path: "-c -d -d" must come
// back as "-c -d", not as a "-c" that has lost its value.
std::vector<std::string> relaunchArgs(const std::vector<std::string>& args,
                                      const std::vector<size_t>& configValuePositions);

}  // namespace vantrel::daemon
