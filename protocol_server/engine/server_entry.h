// The server steps both entries run once their device is open, up to the
// accepted client: the listening socket on port 4500 and the one client.
// serveClient() then serves it.
#pragma once

#include <cstdint>

// 0 with the client connected and the listening socket closed; otherwise
// the failing step's code (-7 no listening socket, -1 accept or socket
// set-up failed).
int32_t linkserv_lAcceptClient(void);

// The exit code of a served client: serveClient()'s result, with the line on
// standard error when the engine could not be initialised.
int32_t linkserv_lServed(int32_t rc);
