#pragma once
// Console lines: each one is formatted whole and handed to the kernel in a
// single write(2), unbuffered, so lines of concurrent tasks never mix and a
// line shows at once in a terminal, a file or a pipe.

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <utility>

namespace vantrel::console {

enum class Stream { out = 1, err = 2 };

// Writes the bytes as they stand. A broken pipe on standard output or error
// ends the process the way SIGPIPE does by default, even though SIGPIPE is
// ignored for the sake of the socket writes.
void write(Stream stream, std::string_view bytes);

template <typename... Args>
void print(Stream stream, fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
  write(stream, std::string_view(line.data(), line.size()));
}

template <typename... Args>
void out(fmt::format_string<Args...> format, Args&&... args) {
  print(Stream::out, format, std::forward<Args>(args)...);
}

template <typename... Args>
void err(fmt::format_string<Args...> format, Args&&... args) {
  print(Stream::err, format, std::forward<Args>(args)...);
}

}  // namespace vantrel::console
