#pragma once
// Reads a file line by line. A line ends at a line feed; one carriage return
// right before it goes with it. A line may hold at most kMaxLine bytes.

#include "sys/unique_fd.h"

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::config {

class LineReader {
 public:
  static constexpr size_t kMaxLine = 65535;

  enum class Status { line, end, failed };

  LineReader(sys::UniqueFd file, std::string path);

  // On Status::line, line() holds the line until the next call; on
  // Status::failed, failure() describes why reading stopped.
  Status next();
  std::string_view line() const { return line_; }
  const std::string& failure() const { return failure_; }

 private:
  bool fill();

  sys::UniqueFd file_;
  std::string path_;
  std::string buffer_;
  size_t start_ = 0;  // first byte of the buffer not yet handed out
  bool eof_ = false;
  std::string_view line_;
  std::string failure_;
};

}  // namespace vantrel::config
