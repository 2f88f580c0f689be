/*
 * The token and the cancel share one event, which either keeps alive.
 */
#include "runtime/shutdown_context.h"

namespace vantrel::runtime {

ShutdownContext makeShutdownContext() {
  auto event = std::make_shared<Event>();
  return ShutdownContext{ShutdownToken(event), ShutdownCancel(event)};
}

}  // namespace vantrel::runtime
