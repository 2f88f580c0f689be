#pragma once
// Console lines: each one is formatted whole and written with a single
// write(2), unbuffered, so lines of concurrent tasks never mix and a line
// shows at once in a terminal, a file or a pipe.
//
// A console nobody reads (a paused terminal, a full pipe, a stalled
// journal) must not stop the forwarding: lines of standard output go to a
// queue that the console's own thread writes, in the order they were
// queued, so no event loop ever blocks in a write. What waits there is
// bounded by who may add to it: a task that could go on producing lines
// (an accept loop, a client's reader, a receive thread) waits for room
// before it prints; the lines a started relay still owes (its end, a copy's
// failure) are few and bounded by the relays alive.

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

namespace vantrel::console {

enum class Stream { out = 1, err = 2 };

// Bytes of lines waiting below which a task that waits for room goes on.
inline constexpr size_t kRoomBytes = 256 * 1024;

// Standard output is queued (written at once where the descriptor cannot
// block: a regular file or /dev/null); standard error is written at once,
// by the caller. A broken pipe on either ends the process the way SIGPIPE
// does by default, even though SIGPIPE is ignored for the sake of the
// socket writes.
void write(Stream stream, std::string_view bytes);

// Whether the lines waiting leave room for a task that waits for it.
bool hasRoom();
// Without room: wake is called once, on the console's thread, as soon as
// there is room again, and the result is true. With room now: false, and
// wake is not called.
bool wakeWhenRoom(std::function<void()> wake);
// Blocks the calling thread until there is room: only for threads that run
// no event loop.
void waitForRoom();
// Blocks until every line queued so far is written: before the process
// ends by _exit.
void flush();

template <typename... Args>
void print(Stream stream, fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
  write(stream, std::string_view(line.data(), line.size()));
}

// Never blocks: for loop tasks (after waiting for room where they could
// go on producing lines) and for the start-up and shutdown lines, whose
// number the configuration bounds.
template <typename... Args>
void out(fmt::format_string<Args...> format, Args&&... args) {
  print(Stream::out, format, std::forward<Args>(args)...);
}

// For threads that run no event loop: waits for room, then prints.
template <typename... Args>
void outWhenRoom(fmt::format_string<Args...> format, Args&&... args) {
  waitForRoom();
  print(Stream::out, format, std::forward<Args>(args)...);
}

template <typename... Args>
void err(fmt::format_string<Args...> format, Args&&... args) {
  print(Stream::err, format, std::forward<Args>(args)...);
}

}  // namespace vantrel::console
