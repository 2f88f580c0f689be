#pragma once
// Sizing the process's descriptor table ahead of need.
//
// The kernel grows a process's descriptor table by doubling, and while the
// process has more than one thread each growth waits for an RCU grace
// period (milliseconds) before the descriptor that needed it is handed out.
// A loop that opens that descriptor stands still meanwhile, and so does
// every relay and datagram it serves. Grown once, before the loops' threads
// exist, the table costs no such wait later: it never shrinks.

#include <cstddef>
#include <system_error>

namespace vantrel::sys {

// The most slots reserved at start: 64 Ki slots take half a MiB of kernel
// memory (a pointer and two bits each), enough for 32 Ki relays. A process
// allowed more grows the table beyond this as it goes.
inline constexpr size_t kReservedDescriptorSlots = 64 * 1024;

// How many slots to reserve under an open-file limit.
size_t descriptorSlotsFor(size_t openFileLimit);

// Grows the table to hold at least `slots` descriptors, by taking one at
// slot - 1 for a moment. Meant for a process with a single thread, before
// it starts others. A failure leaves the table as it was.
std::error_code reserveDescriptorTable(size_t slots);

}  // namespace vantrel::sys
