// The K-line base over the J2534 ISO 9141 channel.
#include "protocol_server/controller/kline_base.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/j2534/j2534.h"
#include "platform/perf_counter.h"
#include "protocol_server/controller/j2534_device.h"
#include "protocol_server/controller/passthru.h"
#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/timer.h"

KBASE_STATE kbase;

namespace {

KBASE_CLOCK clockSource = nullptr;

// A message that the serving loop's rest read from the line: the next
// kbase_vTask takes it in place of its own read.
struct HeldMessage {
  bool held;
  PASSTHRU_MSG msg;
};
HeldMessage g_held{};

// Set while the byte callback is handed a byte that the device received
// from the line (not an echo).
bool g_received = false;

// The line time stamp of the byte the byte callback is handed, or of the
// first byte a start-of-message indication announces.
uint32_t g_lineStamp = 0;

// The byte callback took the byte it is handed for the echo of the
// tester's own byte (a device that does not mark its echoes).
bool g_echoTold = false;

int64_t nowMs() {
  return static_cast<int64_t>(clockSource != nullptr ? clockSource() : zv::platform::monotonicMillis());
}

long setConfig(SCONFIG* params, unsigned long count) {
  SCONFIG_LIST list{count, params};
  return g_passThru.PassThruIoctl(kbase.channel, SET_CONFIG, &list, nullptr);
}

long setOne(unsigned long parameter, unsigned long value) {
  SCONFIG config{parameter, value};
  return setConfig(&config, 1);
}

void monitor(uint32_t timestamp, uint32_t type, uint32_t value) {
  if (kbase.monitorRecord != nullptr) kbase.monitorRecord(timestamp, type, value);
}

void disarmTimers() {
  for (KBASE_TIMER& timer : kbase.timers) timer = {0, nullptr, 0};
}

long startPassAll(unsigned long channel) {
  PASSTHRU_MSG mask;
  std::memset(&mask, 0, offsetof(PASSTHRU_MSG, Data) + 1);
  mask.ProtocolID = ISO9141;
  mask.DataSize = 1;
  PASSTHRU_MSG pattern = mask;
  unsigned long filterId = 0;
  return g_passThru.PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filterId);
}

void handleMessage(const PASSTHRU_MSG& msg) {
  const uint32_t n = static_cast<uint32_t>(msg.DataSize);
  const uint32_t t = static_cast<uint32_t>(msg.Timestamp);
  const bool echo = (msg.RxStatus & TX_MSG_TYPE) != 0;
  if (echo) kbase.echoesMarked = true;
  const uint32_t type = echo ? KBASE_MON_SENT : KBASE_MON_RECEIVED;
  const bool announced = kbase.previousTimestamp != 0;
  // The tester's bytes go out P4 apart and the message is stamped with the
  // last one's end.
  const auto echoStamp = [&](uint32_t i) { return t - (n - 1 - i) * ((1000000u / kbase.baudrate) * 10u + kbase.p4Time); };
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t stamp;
    if (echo) {
      stamp = echoStamp(i);
    } else if (n > 1 && announced) {
      // The first byte's end came with the start of message, the last
      // byte's with the message: the bytes between lay in that span.
      const uint32_t byteTime = (t - kbase.previousTimestamp) / (n - 1);
      stamp = kbase.previousTimestamp + i * byteTime;
    } else {
      // A byte of its own (KW1281's single-byte responses come without a
      // start-of-message indication) was on the line at its message's
      // time; without an indication the bytes before the last came back to
      // back before it.
      stamp = t - (n - 1 - i) * (1000000u / kbase.baudrate) * 10u;
    }
    g_received = !echo;
    g_lineStamp = stamp;
    g_echoTold = false;
    if (kbase.byteCallback != nullptr) kbase.byteCallback(0, msg.Data[i]);
    g_received = false;
    // An unmarked echo the layer told apart is recorded as sent, at the
    // time it was on the line.
    if (!echo && g_echoTold) {
      monitor(echoStamp(i), KBASE_MON_SENT, msg.Data[i]);
    } else {
      monitor(stamp, type, msg.Data[i]);
    }
    g_echoTold = false;
  }
  kbase.previousTimestamp = 0;
  if (msg.RxStatus & START_OF_MESSAGE) {
    kbase.previousTimestamp = t;
    g_lineStamp = t;
    if (kbase.startOfMessageCallback != nullptr) kbase.startOfMessageCallback(0, KBASE_EVENT_START_OF_MESSAGE);
  }
}

// One read of the line into `msg`, waiting up to `timeoutMs`.
bool readLine(PASSTHRU_MSG* msg, uint32_t timeoutMs) {
  msg->DataSize = 0;
  msg->RxStatus = 0;
  msg->Timestamp = 0;
  unsigned long count = 1;
  long result = g_passThru.PassThruReadMsgs(kbase.channel, msg, &count, timeoutMs);
  return result == STATUS_NOERROR && count == 1;
}

void readOne() {
  PASSTHRU_MSG msg;
  if (g_held.held) {
    msg = g_held.msg;
    g_held.held = false;
  } else if (!readLine(&msg, 0)) {
    return;
  }
  ++PDU_ulDeviceTraffic;
  if (msg.DataSize > PASSTHRU_MSG_DATA_SIZE) return;
  handleMessage(msg);
}

// The serving loop rests until the earliest armed timer: milliseconds of
// the base's clock, counted from the next whole millisecond of that clock
// when it is the monotonic one.
void noteDeadline(int64_t deadline, int64_t now) {
  const int64_t ms = deadline - now;
  int64_t us = ms * 1000;
  if (clockSource == nullptr) us -= static_cast<int64_t>(zv::platform::perfCounterNow() / 1000u % 1000u);
  // A timer armed with a time without limit (FFFFFFFF) lies days ahead: the
  // rest is bounded by the longest one the pass can note, never cut short by
  // its wrap.
  constexpr int64_t kLongestRestUs = 0x7FFFFFFFll;  // the pass compares its ends as signed
  TIMER_vNotePassDue(us > 0 ? static_cast<uint32_t>(std::min(us, kLongestRestUs)) : 1u);
}

// A timer falls due only when the line was last read after its deadline:
// a byte that came in time but after that read (the process may be held up
// between the read and this check) must not be taken for a time-out; the
// next pass then reads again at once.
void runTimers(int64_t readAt) {
  for (KBASE_TIMER& timer : kbase.timers) {
    if (timer.callback == nullptr) continue;
    if (readAt < timer.deadline) {
      noteDeadline(timer.deadline, nowMs());
      continue;
    }
    TIMER_vNotePassDue(0);  // what the callback started may need the next pass at once
    KBASE_TIMER_CALLBACK callback = timer.callback;
    uint32_t argument = timer.argument;
    timer.callback = nullptr;
    callback(0, argument);
  }
}

}  // namespace

void kbase_vReset() {
  // The monitor's record hook is installed once with the layers, before the
  // engine's start resets the base: a reset is of the line's state only.
  const KBASE_MONITOR_RECORD record = kbase.monitorRecord;
  std::memset(&kbase, 0, sizeof kbase);
  kbase.monitorRecord = record;
  kbase.channel = KBASE_NO_CHANNEL;
  kbase.baudrate = 9600;
  kbase.p4Time = 5000;
}

void kbase_vSetClock(KBASE_CLOCK clock) { clockSource = clock; }

int64_t kbase_llNowMs() { return nowMs(); }
void kbase_vSetMonitor(KBASE_MONITOR_RECORD record) { kbase.monitorRecord = record; }
bool kbase_bIsOpen() { return kbase.channel != KBASE_NO_CHANNEL; }
bool kbase_bReceivedByte() { return g_received; }
uint32_t kbase_ulLineStamp() { return g_lineStamp; }
void kbase_vSetLineStamp(uint32_t stamp) { g_lineStamp = stamp; }
void kbase_vEchoTold() { g_echoTold = true; }
bool kbase_bEchoesMarked() { return kbase.echoesMarked; }

int32_t kbase_open() {
  // The line is shared by the K-line layers: a second open keeps the
  // channel that is already connected.
  if (kbase_bIsOpen()) return 0;
  disarmTimers();
  g_held.held = false;
  unsigned long channel = KBASE_NO_CHANNEL;
  if (g_passThru.PassThruConnect(J2534_ulDeviceId, ISO9141, ISO9141_NO_CHECKSUM, 10400, &channel) !=
      STATUS_NOERROR) {
    return -1;
  }
  kbase.channel = channel;
  kbase.echoesMarked = false;  // a new channel has shown nothing yet
  // Without echoes the layers never see their bytes sent, without the
  // filter nothing is received: such a channel is given back.
  if (setOne(LOOPBACK, 1) != STATUS_NOERROR || startPassAll(channel) != STATUS_NOERROR) {
    LOG_Printf(LOG_ubLogSwitch, "kbase_open: K-line channel set-up (LOOPBACK/PASS_FILTER) failed");
    g_passThru.PassThruDisconnect(channel);
    kbase.channel = KBASE_NO_CHANNEL;
    return -1;
  }
  kbase.keyBytes[0] = 0;
  kbase.keyBytes[1] = 0;
  return 0;
}

void kbase_close() {
  if (!kbase_bIsOpen()) return;
  g_passThru.PassThruDisconnect(kbase.channel);
  kbase.channel = KBASE_NO_CHANNEL;
  g_held.held = false;
}

bool kbase_bWaitForMessage(uint32_t timeoutMs) {
  if (g_held.held) return true;
  if (!kbase_bIsOpen() || J2534_ulDeviceId == J2534_NO_DEVICE) return false;
  g_held.held = readLine(&g_held.msg, timeoutMs);
  return g_held.held;
}

bool kbase_bRequestPending() { return kbase.fiveBaudCallback != nullptr || kbase.fastInitCallback != nullptr; }

uint32_t kbase_GetBaudrate() {
  SCONFIG config{DATA_RATE, 0};
  SCONFIG_LIST list{1, &config};
  long result = g_passThru.PassThruIoctl(kbase.channel, GET_CONFIG, &list, nullptr);
  LOG_Printf(LOG_ubLogSwitch, "PassThruIoctl(GET_CONFIG, DATA_RATE=%d) return:%d", static_cast<int>(config.Value),
             static_cast<int>(result));
  return static_cast<uint32_t>(config.Value);
}

int32_t kbase_SetBaudrate(uint32_t baudrate) {
  if (baudrate == 0) {
    LOG_Printf(LOG_ubLogSwitch, "kbase_SetBaudrate: baud rate 0 refused");
    return -1;
  }
  kbase.baudrate = baudrate;
  long result = setOne(DATA_RATE, baudrate);
  LOG_Printf(LOG_ubLogSwitch, "PassThruIoctl(SET_CONFIG, DATA_RATE,%d) return:%d", static_cast<int>(baudrate),
             static_cast<int>(result));
  monitor(0, KBASE_MON_BAUDRATE, baudrate);
  return 0;
}

void kbase_vSetTimer(int timer, uint32_t duration, KBASE_TIMER_CALLBACK callback, uint32_t argument) {
  if (timer < 0 || timer >= KBASE_TIMER_COUNT) return;
  kbase.timers[timer] = {nowMs() + duration / 10, callback, argument};
}

int32_t kbase_Write(const uint8_t* data, uint32_t length) {
  if (length > PASSTHRU_MSG_DATA_SIZE) return 0;
  PASSTHRU_MSG msg;
  std::memset(&msg, 0, offsetof(PASSTHRU_MSG, Data));
  msg.ProtocolID = ISO9141;
  msg.DataSize = length;
  if (length > 0) std::memcpy(msg.Data, data, length);
  unsigned long count = 1;
  g_passThru.PassThruWriteMsgs(kbase.channel, &msg, &count, 0);
  ++PDU_ulDeviceTraffic;
  return 0;
}

void kbase_SetSingleByteResponse() {
  long result = setOne(P1_MAX, 0);
  if (result != STATUS_NOERROR) {
    LOG_Printf(LOG_ubLogSwitch, "kbase_SetSingleByteResponse SET_CONFIG P1_MAX=0 failed:%d, try set 1",
               static_cast<int>(result));
    result = setOne(P1_MAX, 1);
    if (result != STATUS_NOERROR) {
      LOG_Printf(LOG_ubLogSwitch, "kbase_SetSingleByteResponse SET_CONFIG P1_MAX=1 failed:%d", static_cast<int>(result));
    }
  }
  result = setOne(P3_MIN, 0);
  if (result != STATUS_NOERROR) {
    LOG_Printf(LOG_ubLogSwitch, "kbase_SetSingleByteResponse SET_CONFIG P3_MIN=0 failed:%d", static_cast<int>(result));
  }
}

int32_t kbase_5BaudAndSync(uint32_t mode, KBASE_EVENT_CALLBACK callback, uint8_t address) {
  kbase.fiveBaudCallback = callback;
  kbase.fiveBaudMode = mode;
  kbase.fiveBaudAddress = address;
  long result = setOne(FIVE_BAUD_MOD, mode);
  LOG_Printf(LOG_ubLogSwitch, "PassThruIoctl(FIVE_BAUD_MOD,%d) return:%d", static_cast<int>(mode),
             static_cast<int>(result));
  return 0;
}

void kbase_RequestFastInit(KBASE_EVENT_CALLBACK callback) { kbase.fastInitCallback = callback; }

void kbase_vMonitorFiveBaudInit(bool success) {
  const uint8_t address = kbase.fiveBaudAddress;
  monitor(0, KBASE_MON_ADDRESS, address);
  for (int bit = 0; bit < 8; ++bit) monitor(0, ((address >> bit) & 1) ? KBASE_MON_BIT_ONE : KBASE_MON_BIT_ZERO, 0);
  monitor(0, KBASE_MON_BIT_ONE, 0);
  monitor(0, KBASE_MON_BIT_ONE, 0);
  if (!success) return;
  monitor(0, KBASE_MON_SYNC, 0);
  monitor(0, KBASE_MON_RECEIVED, kbase.keyBytes[0]);
  monitor(0, KBASE_MON_RECEIVED, kbase.keyBytes[1]);
  if (kbase.fiveBaudMode == 0 || kbase.fiveBaudMode == 1) monitor(0, KBASE_MON_SENT, uint8_t(~kbase.keyBytes[1]));
  if (kbase.fiveBaudMode == 0 || kbase.fiveBaudMode == 2) monitor(0, KBASE_MON_RECEIVED, uint8_t(~address));
}

void kbase_vDoFiveBaudInit() {
  if (kbase.fiveBaudCallback == nullptr) return;
  LOG_Printf(LOG_ubLogSwitch, "FIVE_BAUD_INIT");
  uint8_t address = kbase.fiveBaudAddress;
  uint8_t keys[2] = {0, 0};
  SBYTE_ARRAY input{1, &address};
  SBYTE_ARRAY output{2, keys};
  long result = g_passThru.PassThruIoctl(kbase.channel, FIVE_BAUD_INIT, &input, &output);
  int32_t outcome = 0;
  if (result != STATUS_NOERROR) {
    LOG_Printf(LOG_ubLogSwitch, "FIVE_BAUD_INIT failed:%d", static_cast<int>(result));
  } else {
    LOG_Printf(LOG_ubLogSwitch, "FIVE_BAUD_INIT OK");
    kbase.keyBytes[0] = keys[0];
    kbase.keyBytes[1] = keys[1];
    const uint8_t kb1 = keys[0];
    const uint8_t kb2 = keys[1];
    if ((kb2 == 0x08 || kb2 == 0x94) && kb1 == kb2) {
      kbase_SetSingleByteResponse();
      outcome = 3;
    } else if (kb2 == 0x8F && kb1 >= 0x56 && kb1 <= 0xEF) {
      outcome = 2;
    } else {
      kbase_SetSingleByteResponse();
      outcome = 1;
    }
  }
  kbase_vMonitorFiveBaudInit(outcome != 0);
  ++PDU_ulDeviceTraffic;
  KBASE_EVENT_CALLBACK callback = kbase.fiveBaudCallback;
  kbase.fiveBaudCallback = nullptr;
  callback(0, outcome);
}

void kbase_vDoFastInit() {
  if (kbase.fastInitCallback == nullptr) return;
  LOG_Printf(LOG_ubLogSwitch, "FAST_INIT");
  long result = g_passThru.PassThruIoctl(kbase.channel, FAST_INIT, nullptr, nullptr);
  if (result == STATUS_NOERROR) LOG_Printf(LOG_ubLogSwitch, "FAST_INIT OK");
  ++PDU_ulDeviceTraffic;
  KBASE_EVENT_CALLBACK callback = kbase.fastInitCallback;
  kbase.fastInitCallback = nullptr;
  callback(0, result == STATUS_NOERROR ? 0 : -1);
}

void kbase_vSaveRestoreBaudrate(uint8_t save) {
  if (save == 0) return;
  kbase.savedBaudrate = kbase_GetBaudrate();
  kbase.savedKeyBytes[0] = kbase.keyBytes[0];
  kbase.savedKeyBytes[1] = kbase.keyBytes[1];
}

void kbase_vSetP4Min(uint32_t p4) {
  kbase.p4Time = p4 * 100;
  setOne(P4_MIN, p4 / 5);
}

void kbase_SetInitParams(uint32_t tidle, uint32_t tinil, uint32_t twup, uint32_t w1, uint32_t w2, uint32_t w3,
                         uint32_t w4) {
  SCONFIG config[7] = {{TIDLE, tidle}, {TINIL, tinil}, {TWUP, twup}, {W1, w1}, {W2, w2}, {W3, w3}, {W4, w4}};
  long result = setConfig(config, 7);
  LOG_Printf(LOG_ubLogSwitch, "SetInitParams, PassThruIoctl return:%d", static_cast<int>(result));
}

void kbase_vSetByteCallbacks(KBASE_BYTE_CALLBACK byteCallback, KBASE_EVENT_CALLBACK startOfMessage) {
  kbase.byteCallback = byteCallback;
  kbase.startOfMessageCallback = startOfMessage;
}

void kbase_vTask() {
  if (!kbase_bIsOpen() || J2534_ulDeviceId == J2534_NO_DEVICE) return;
  const int64_t readAt = nowMs();
  readOne();
  // A callback may have closed the line.
  if (!kbase_bIsOpen()) return;
  kbase_vDoFiveBaudInit();
  kbase_vDoFastInit();
  runTimers(readAt);
}

bool KLine_setBusParams(uint8_t controller, const KLINE_BUS_PARAMS* params) {
  if (controller >= KBASE_CONTROLLER_COUNT || params->baudrate == 0) return false;
  kbase.busParams[controller] = *params;
  return kbase_SetBaudrate(params->baudrate) == 0;
}

bool kbase_vGetBusParams(uint8_t controller, KLINE_BUS_PARAMS* params) {
  if (controller >= KBASE_CONTROLLER_COUNT) return false;
  *params = kbase.busParams[controller];
  return true;
}
