#include "runtime/listener_registry.h"

namespace vantrel::runtime {

bool ListenerRegistry::add(RegisteredListener listener) {
  if (taken_) return false;
  listeners_.push_back(listener);
  return true;
}

std::vector<RegisteredListener> ListenerRegistry::takeForShutdown() {
  taken_ = true;
  return listeners_;
}

}  // namespace vantrel::runtime
