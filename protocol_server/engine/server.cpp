#include "protocol_server/engine/server.h"

#include <cerrno>
#include <cstring>
#include <sys/prctl.h>

#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/idle_wait.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/pdu_task.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/engine/user_msg.h"

namespace {

i2sReader g_clientReader;
i2sSelectNode g_clientNode;
bool (*g_stillRunning)(void) = nullptr;

// With a run check the loop must look at it now and then, whatever else.
constexpr int64_t kRunCheckWaitUs = 100000;
// A rest ends this much before the deadline that bounds it, and the passes
// up to the deadline follow without rest: waking up takes the kernel some
// tens of microseconds, which the timers would otherwise lose.
constexpr int64_t kWakeAheadUs = 100;

// The rest after a pass: none after a pass that did anything (read client
// bytes, moved a device frame, wrote a server message, found a timer
// expired); else until the next deadline, on the device where the device
// half can wait for it, in the socket poll otherwise.
int64_t restAfterPass(bool didSomething, int* wakeFd) {
  *wakeFd = I2S_INVALID_SOCKET;
  if (didSomething) return 0;
  TIMER_ulUpdateNow();
  int64_t wait = PDU_llIdleWaitUs();
  if (g_stillRunning != nullptr && (wait < 0 || wait > kRunCheckWaitUs)) wait = kRunCheckWaitUs;
  if (wait >= 0 && wait <= kWakeAheadUs) return 0;
  if (wait > 0) wait -= kWakeAheadUs;
  // Frames that nobody needs before the collecting rest is over are not
  // worth a wake-up each.
  const int64_t collect = PDU_llCollectWaitUs() - kWakeAheadUs;
  if (collect > 0) return PDU_llWaitForDevice(wait < 0 || collect < wait ? collect : wait, PDU_REST_COLLECT, wakeFd);
  return PDU_llWaitForDevice(wait, PDU_ubWorkUnderWay(), wakeFd);
}

// While the device keeps the passes busy, the client socket is looked at
// once every kWakeAheadUs rather than in every pass: a poll is a system
// call that cost more than a third of a pass moving one frame (on a
// virtual machine), and a client byte waits no longer than it would for
// the loop's wake-up from a rest. Every other pass, and every rest, polls.
// So does the pass after a poll that brought bytes: a poll reads one
// chunk, and the rest of a long message (or a cancel behind it) must not
// come in at one chunk per kWakeAheadUs.
bool clientPollDue(bool movedFrame, bool lastPollRead, uint32_t lastPollAt) {
  return !movedFrame || lastPollRead || TIMER_clock.now - lastPollAt >= kWakeAheadUs;
}

}  // namespace

void serveClientSetRunCheck(bool (*stillRunning)(void)) { g_stillRunning = stillRunning; }

int32_t waitForNewClient(void) {
  DBG_Printf("Waiting for new client ...\n");
  int32_t rc = i2sServerWaitForNewChannel(&i2sListenChannel, &i2sClientChannel);
  if (rc != 0) {
    DBG_Printf("i2sServerWaitForNewChannel error ret = %d\n", rc);
    return rc;
  }
  DBG_Printf("set KeepAlive ON (%d, %d, %d)\n", 1, 5, 5);
  rc = i2sSetKeepAliveParams(&i2sClientChannel, 1, 5, 5);
  if (rc != 0) {
    DBG_Printf("i2sSetKeepAliveParams error ret = %d\n", rc);
    return rc;
  }
  return 0;
}

void clientDataCallback(void* context, uint8_t* body, int32_t length) {
  auto* channel = static_cast<i2sChannel*>(context);
  TIMER_ulUpdateNow();
  if (body != nullptr) {
    USER_MSG* msg = PDU_pNewUserMsg(body, length);
    if (msg == nullptr) {
      delete[] body;
      DBG_Printf("Client message of %d bytes dropped: not enough memory, connection closed\n",
                 length);
      i2sCloseChannel(channel);
      return;
    }
    PDU_vVciTaskIndication(msg);
    return;
  }
  if (length == 0) {
    i2sCloseChannel(channel);
    return;
  }
  if (length == -2) {
    DBG_Printf("Client message length %u exceeds the limit of %u bytes, connection closed\n",
               g_clientReader.length, PDU_MAX_MESSAGE_LENGTH);
    i2sCloseChannel(channel);
    return;
  }
  DBG_Printf("Client read error: %s", std::strerror(errno));
  i2sCloseChannel(channel);
}

int32_t serveClient(void) {
  int32_t rc = PDU_vInit();
  if (rc != 0) {
    LOG_Printf(1, "PDU_vInit failed");
    i2sFlush(&i2sClientChannel);
    PDU_vExit();
    return rc;
  }
  i2sInitReader(&g_clientReader, i2sClientChannel.socket, clientDataCallback, &i2sClientChannel,
                PDU_MAX_MESSAGE_LENGTH);
  i2sRegisterChannel(&g_clientNode, &g_clientReader, i2sClientChannel.socket);
  const bool legacy = i2sLegacyBehaviour();
  // The rests end at deadlines of 100-microsecond timers: without the
  // kernel's default slack of 50 us added to each of them.
  if (!legacy) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  bool clientBytes = i2sPoll() > 0;
  uint32_t lastPollAt = TIMER_ulUpdateNow();
  while (i2sClientChannel.connected != 0) {
    if (g_stillRunning != nullptr && !g_stillRunning()) {
      // The log lines that say why the server ends go out before it closes.
      i2sFlush(&i2sClientChannel);
      if (i2sClientChannel.connected != 0) i2sCloseChannel(&i2sClientChannel);
      break;
    }
    TIMER_ulUpdateNow();
    TIMER_vBeginPass();
    const uint64_t written = i2sBytesWritten();
    const uint32_t traffic = PDU_ulDeviceTraffic;
    PDU_vTask();
    const bool movedFrame = traffic != PDU_ulDeviceTraffic;
    const bool didSomething = legacy || clientBytes || written != i2sBytesWritten() || movedFrame ||
                              TIMER_bPassTimerFell();
    int wakeFd = I2S_INVALID_SOCKET;
    const int64_t wait = restAfterPass(didSomething, &wakeFd);
    if (wait == 0 && wakeFd == I2S_INVALID_SOCKET && !legacy && !clientPollDue(movedFrame, clientBytes, lastPollAt)) {
      clientBytes = false;
      continue;
    }
    clientBytes = i2sPollFor(wait, wakeFd) > 0;
    lastPollAt = TIMER_ulUpdateNow();
  }
  PDU_vExit();
  i2sUnregisterChannel(&g_clientNode);
  i2sFreeReader(&g_clientReader);
  return 0;
}
