#pragma once
// The state that the forwarders and the shutdown sequence share. Each item
// exists once and lives until the process ends.

#include "runtime/listener_registry.h"
#include "runtime/wait_group.h"

#include <mutex>

namespace vantrel::runtime {

// Running TCP forwarders.
inline WaitGroup tcp_wg;
// Running UDP forwarders and their receive workers.
inline WaitGroup udp_wg;

// Guards tcp_listeners; held only to append or to take the list.
inline std::mutex tcp_listenMux;
// Open TCP listeners in the order they were registered.
inline ListenerRegistry tcp_listeners;

}  // namespace vantrel::runtime
