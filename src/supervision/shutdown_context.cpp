/*
 * Makes one event shared by both sides, so the token sees the cancel.
 */
#include "supervision/shutdown_context.h"

namespace vantrel::supervision {

ShutdownContext makeShutdownContext() {
  auto event = std::make_shared<runtime::Event>();
  return ShutdownContext{ShutdownToken(event), ShutdownCancel(event)};
}

}  // namespace vantrel::supervision
