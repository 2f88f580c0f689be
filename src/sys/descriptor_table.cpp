#include "sys/descriptor_table.h"

#include "sys/unique_fd.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vantrel::sys {

size_t descriptorSlotsFor(size_t openFileLimit) {
  return std::min(openFileLimit, kReservedDescriptorSlots);
}

std::error_code reserveDescriptorTable(size_t slots) {
  if (slots == 0) return {};
  if (slots > static_cast<size_t>(INT_MAX)) slots = INT_MAX;
  // Any descriptor will do for the copy; a fresh one, so that none of the
  // process's own is touched.
  UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!probe.valid()) return {errno, std::system_category()};
  // F_DUPFD takes the lowest free slot from the given one on, so it never
  // replaces a descriptor that is in use there.
  UniqueFd high(::fcntl(probe.get(), F_DUPFD_CLOEXEC, static_cast<int>(slots - 1)));
  if (!high.valid()) return {errno, std::system_category()};
  return {};
}

}  // namespace vantrel::sys
