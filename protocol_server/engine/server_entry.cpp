/*
 * Brings the server from an opened device to one connected client, and turns a failed step into
 * its exit code with a line on standard error. The select registry is reset before the listening
 * socket opens, and that socket lives only until the client is accepted.
 */
#include "protocol_server/engine/server_entry.h"

#include <cerrno>
#include <cstring>

#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/server.h"
#include "protocol_server/engine/start_failure.h"

namespace {
constexpr int kServerPort = 4500;
}  // namespace

int32_t linkserv_lAcceptClient(void) {
  i2sResetSelectRegistry();
  int32_t rc = i2sServerOpen(&i2sListenChannel, kServerPort);
  if (rc != 0) {
    // Saved before the debug print, which may itself change errno.
    int err = errno;
    DBG_Printf("i2sServerOpen failed: %d, errno=%d(%s)", rc, err, std::strerror(err));
    return linkserv_lStartFailed(rc, "cannot listen on TCP port %d: %s", kServerPort, std::strerror(err));
  }
  DBG_Printf("Waiting for new Connection\n");
  rc = waitForNewClient();
  if (rc != 0) {
    const int err = errno;
    DBG_Printf("waitForNewClient failed\n");
    return linkserv_lStartFailed(rc, "accepting the client or setting its keep-alive failed: %s",
                                 std::strerror(err));
  }
  // One client is served per run, so no further connection is taken from here on.
  i2sCloseChannel(&i2sListenChannel);
  DBG_Printf("Client connected.\n");
  return 0;
}

int32_t linkserv_lServed(int32_t rc) {
  if (rc == 0) return 0;
  return linkserv_lStartFailed(rc, "the engine cannot be initialised (PDU_vInit failed)");
}
