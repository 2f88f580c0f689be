#pragma once
// Finding the file to start from the name the program was started under.

#include "net/failure.h"

#include <string>
#include <string_view>

namespace vantrel::daemon {

// name is argument 0. A name with a "/" is the file itself, relative ones
// taken from the working directory. A bare name is searched in pathList
// (the value of PATH, ":"-separated; an empty entry is the current
// directory, an empty value lists no directory at all): the first entry
// that holds a non-directory the process may execute decides, and a
// relative entry is refused rather than trusted. cwd is the directory that
// relative entries are checked against; the file found keeps the form in
// which its entry was written.
net::Result<std::string> findProgram(std::string_view name, std::string_view pathList,
                                     std::string_view cwd);

}  // namespace vantrel::daemon
