#pragma once
// The signal wait and the orderly shutdown.

#include "supervision/shutdown_context.h"

namespace vantrel::supervision {

// Catches SIGINT and SIGTERM from here on; on the first one closes every
// registered TCP listener, cancels the shutdown context, waits for the
// forwarders and ends the process with status 0. Never returns.
[[noreturn]] void WaitForExit(supervision::ShutdownCancel cancel);

}  // namespace vantrel::supervision
