#include "protocol_server/engine/server_entry.h"

#include <cerrno>
#include <cstring>

#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/server.h"

namespace {
constexpr int kServerPort = 4500;
}  // namespace

int32_t linkserv_lAcceptClient(void) {
  i2sResetSelectRegistry();
  int32_t rc = i2sServerOpen(&i2sListenChannel, kServerPort);
  if (rc != 0) {
    int err = errno;
    DBG_Printf("i2sServerOpen failed: %d, errno=%d(%s)", rc, err, std::strerror(err));
    return rc;
  }
  DBG_Printf("Waiting for new Connection\n");
  rc = waitForNewClient();
  if (rc != 0) {
    DBG_Printf("waitForNewClient failed\n");
    return rc;
  }
  i2sCloseChannel(&i2sListenChannel);
  DBG_Printf("Client connected.\n");
  return 0;
}
