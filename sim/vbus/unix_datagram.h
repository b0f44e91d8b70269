// The Unix datagram socket behind the simulator's external endpoints.
#pragma once

#include <string>

namespace zv::sim {

// Binds a non-blocking datagram socket at `path` (a stale socket file left
// by an earlier run is replaced). The descriptor, or -1 with `error` set.
int bindUnixDatagram(const std::string& path, const char* what, std::string& error);

}  // namespace zv::sim
