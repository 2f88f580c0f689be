/*
 * Hands out a file's lines one at a time from a buffer that grows by chunks. next() looks for a
 * line feed in the unread part and calls fill() when there is none. The line it yields is a view
 * into that buffer, so it must be used or copied before the next call.
 */
#include "config/line_reader.h"

#include "net/failure.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace vantrel::config {

namespace {
constexpr size_t kChunk = 64 * 1024;
}

LineReader::LineReader(sys::UniqueFd file, std::string path)
    : file_(std::move(file)), path_(std::move(path)) {}

// Appends one chunk to the buffer; false on end of file or failure.
bool LineReader::fill() {
  // Drops the lines already handed out, so the buffer holds only unread bytes.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const size_t old = buffer_.size();
  buffer_.resize(old + kChunk);
  ssize_t n;
  do {
    n = ::read(file_.get(), buffer_.data() + old, kChunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Saved first, as the calls that follow may change errno.
    const int error = errno;
    buffer_.resize(old);
    failure_ = net::describe(net::fileFailure("read", path_, error));
    return false;
  }
  buffer_.resize(old + static_cast<size_t>(n));
  if (n == 0) eof_ = true;
  return n > 0;
}

LineReader::Status LineReader::next() {
  size_t scanned = 0;  // bytes after start_ known to hold no line feed
  for (;;) {
    const size_t lf = buffer_.find('\n', start_ + scanned);
    if (lf != std::string::npos) {
      if (lf - start_ > kMaxLine) break;
      line_ = std::string_view(buffer_).substr(start_, lf - start_);
      start_ = lf + 1;
      if (line_.ends_with('\r')) line_.remove_suffix(1);
      return Status::line;
    }
    // Gives up before a line feed is found, so an endless line cannot fill the memory.
    if (buffer_.size() - start_ > kMaxLine) break;
    // A last line without a line feed still counts as a line; the call after it reports the end.
    if (eof_) {
      if (buffer_.size() == start_) return Status::end;
      line_ = std::string_view(buffer_).substr(start_);
      start_ = buffer_.size();
      if (line_.ends_with('\r')) line_.remove_suffix(1);
      return Status::line;
    }
    // Counted from start_, so it stays right when fill() moves the unread bytes to the front.
    scanned = buffer_.size() - start_;
    // fill() returns false at the end of the file too; only a failure text tells the two apart.
    if (!fill() && !failure_.empty()) return Status::failed;
  }
  failure_ = "line too long: more than 65535 bytes";
  return Status::failed;
}

}  // namespace vantrel::config
