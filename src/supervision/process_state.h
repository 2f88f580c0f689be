#pragma once
// The state that the forwarders and the shutdown sequence share. Each item
// exists once and lives until the process ends.

#include "runtime/wait_group.h"
#include "supervision/listener_registry.h"

#include <mutex>

namespace vantrel::supervision {

// Running TCP forwarders.
inline runtime::WaitGroup tcp_wg;
// Running UDP forwarders and their receive workers.
inline runtime::WaitGroup udp_wg;

// Guards tcp_listeners: a forwarder's registration and the shutdown's one
// take of the list must not cross, or a listener registered in between is
// never closed. Held only to append or to take the list, once per
// forwarder and once per process.
inline std::mutex tcp_listenMux;
// Open TCP listeners in the order they were registered.
inline ListenerRegistry tcp_listeners;

}  // namespace vantrel::supervision
