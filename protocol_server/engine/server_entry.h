// The server steps both entries run once their device is open, up to the
// accepted client: the listening socket on port 4500 and the one client.
// serveClient() then serves it.
#pragma once

#include <cstdint>

// 0 with the client connected and the listening socket closed; otherwise
// the failing step's code (-7 no listening socket, -1 accept or socket
// set-up failed).
int32_t linkserv_lAcceptClient(void);
