#pragma once
// Reading back an integer socket option that the code under test set.

#include <sys/socket.h>

namespace vantrel::testing {

// The option's value; -2 where getsockopt itself fails, which no option
// the tests read can hold.
inline int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -2;
  return value;
}

}  // namespace vantrel::testing
