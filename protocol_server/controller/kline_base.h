// The K-line base of linkserv_j2534: one J2534 ISO 9141 channel with its
// baud rate, byte reception with time stamps, five-baud and fast
// initialisation, timing parameters and ten coarse software timers, on
// which the K-line protocol layers are built. Callbacks run inside
// kbase_vTask; the controller number they get is always 0.
//
// The timers count milliseconds of a monotonic clock (never process CPU
// time); tests may install their own clock.
#pragma once

#include <cstdint>

constexpr int KBASE_TIMER_COUNT = 10;
constexpr int32_t KBASE_EVENT_START_OF_MESSAGE = 12;
constexpr uint8_t KBASE_CONTROLLER_COUNT = 2;

using KBASE_TIMER_CALLBACK = void (*)(uint8_t controller, uint32_t argument);
using KBASE_BYTE_CALLBACK = void (*)(uint8_t controller, uint8_t byte);
using KBASE_EVENT_CALLBACK = void (*)(uint8_t controller, int32_t value);
// Records one K-line event on the bus monitor (time stamp, type, value).
using KBASE_MONITOR_RECORD = void (*)(uint32_t timestamp, uint32_t type, uint32_t value);
using KBASE_CLOCK = uint64_t (*)(void);

// Monitor record types of the K-line base.
constexpr uint32_t KBASE_MON_RECEIVED = 1;
constexpr uint32_t KBASE_MON_SENT = 2;
constexpr uint32_t KBASE_MON_BAUDRATE = 0x40;
constexpr uint32_t KBASE_MON_ADDRESS = 0x200;
constexpr uint32_t KBASE_MON_BIT_ONE = 0x400;
constexpr uint32_t KBASE_MON_BIT_ZERO = 0x800;
constexpr uint32_t KBASE_MON_SYNC = 0x1000;

// The bus parameters of one K-line controller: the client's 7-byte
// physical-layer set in host order.
struct KLINE_BUS_PARAMS {
  uint32_t baudrate;
  uint16_t lineSetting;
  uint8_t lineOption;
};

struct KBASE_TIMER {
  int64_t deadline;  // milliseconds of the base's clock
  KBASE_TIMER_CALLBACK callback;  // armed while set
  uint32_t argument;
};

struct KBASE_STATE {
  unsigned long channel;  // J2534 channel, KBASE_NO_CHANNEL when not connected
  uint32_t baudrate;
  uint32_t p4Time;        // tester inter-byte time, microseconds
  KBASE_TIMER timers[KBASE_TIMER_COUNT];
  KBASE_BYTE_CALLBACK byteCallback;
  KBASE_EVENT_CALLBACK startOfMessageCallback;
  KBASE_EVENT_CALLBACK fiveBaudCallback;  // none: no request pending
  uint32_t fiveBaudMode;
  uint8_t fiveBaudAddress;
  uint8_t keyBytes[2];
  KBASE_EVENT_CALLBACK fastInitCallback;  // none: no request pending
  uint32_t previousTimestamp;
  uint32_t savedBaudrate;
  uint8_t savedKeyBytes[2];
  KLINE_BUS_PARAMS busParams[KBASE_CONTROLLER_COUNT];
  KBASE_MONITOR_RECORD monitorRecord;
  // The device has handed over an echo marked TX_MSG_TYPE since the
  // channel was connected: it marks its echoes.
  bool echoesMarked;
};

constexpr unsigned long KBASE_NO_CHANNEL = 0xFFFFFFFFul;

extern KBASE_STATE kbase;

// Back to the start state (no channel, baud rate 9600, P4 5000 us, nothing
// armed). Does not touch the device, and keeps the monitor's record hook.
void kbase_vReset();
void kbase_vSetClock(KBASE_CLOCK clock);
void kbase_vSetMonitor(KBASE_MONITOR_RECORD record);

int32_t kbase_open();
// Disconnects the channel (the K-line layers' close).
void kbase_close();
bool kbase_bIsOpen();
uint32_t kbase_GetBaudrate();
// Refuses 0 (-1): the byte time divides by the baud rate.
int32_t kbase_SetBaudrate(uint32_t baudrate);
void kbase_vSetTimer(int timer, uint32_t duration, KBASE_TIMER_CALLBACK callback, uint32_t argument);
int32_t kbase_Write(const uint8_t* data, uint32_t length);
void kbase_SetSingleByteResponse();
int32_t kbase_5BaudAndSync(uint32_t mode, KBASE_EVENT_CALLBACK callback, uint8_t address);
void kbase_RequestFastInit(KBASE_EVENT_CALLBACK callback);
void kbase_vSaveRestoreBaudrate(uint8_t save);
void kbase_vSetP4Min(uint32_t p4);
void kbase_SetInitParams(uint32_t tidle, uint32_t tinil, uint32_t twup, uint32_t w1, uint32_t w2, uint32_t w3,
                         uint32_t w4);
void kbase_vSetByteCallbacks(KBASE_BYTE_CALLBACK byteCallback, KBASE_EVENT_CALLBACK startOfMessage);
// True while the byte callback is handed a byte the device received from
// the line, false for an echo of the tester's bytes (and outside the
// callback). The device hands both over in line order, so the bytes of an
// ECU frame that began before the tester's come before its echo.
bool kbase_bReceivedByte();
// The device's time stamp (microseconds of its clock, wrapping) of the end
// on the line of the byte the byte callback is handed, or, inside the
// start-of-message callback, of the first byte of the message it
// announces. Pauses on the line are measured between these, never from the
// moment the device hands the bytes over. Tests that feed the layers bytes
// directly set it.
uint32_t kbase_ulLineStamp();
void kbase_vSetLineStamp(uint32_t stamp);
// Some devices do not mark their K-line echoes: until one marked echo has
// come on this channel, the mark tells nothing.
bool kbase_bEchoesMarked();
// Inside the byte callback: the layer took the byte for the echo of the
// tester's own one, which the device did not mark; the monitor records it
// as sent, at its time on the line.
void kbase_vEchoTold();
void kbase_vTask();
// The base's clock (milliseconds), on which its timers run.
int64_t kbase_llNowMs();
// The serving loop's rest on the line: one message read with a time-out of
// `timeoutMs` (returned as soon as one is there) and kept for the next
// kbase_vTask, which takes it in place of its own read; true when one is kept.
bool kbase_bWaitForMessage(uint32_t timeoutMs);
// A five-baud or fast initialisation waits for the next kbase_vTask.
bool kbase_bRequestPending();
bool KLine_setBusParams(uint8_t controller, const KLINE_BUS_PARAMS* params);
bool kbase_vGetBusParams(uint8_t controller, KLINE_BUS_PARAMS* params);

void kbase_vDoFiveBaudInit();
void kbase_vDoFastInit();
void kbase_vMonitorFiveBaudInit(bool success);
