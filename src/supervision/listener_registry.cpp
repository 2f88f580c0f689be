#include "supervision/listener_registry.h"

#include <utility>

namespace vantrel::supervision {

bool ListenerRegistry::add(SharedListener listener) {
  if (taken_) return false;
  listeners_.push_back(std::move(listener));
  return true;
}

std::vector<SharedListener> ListenerRegistry::takeForShutdown() {
  taken_ = true;
  // The registry lets go of them: nobody registers after the shutdown.
  return std::exchange(listeners_, {});
}

}  // namespace vantrel::supervision
