// The CAN controller layer: the two controllers "Can1" and "Can2" between
// the CAN protocol layers and the CAN device. Each controller counts its
// users, keeps a ring of frames waiting to be sent and confirmed, the lists
// that route received frames to protocol channels, the bus parameters asked
// for and applied, and a bus-monitor hook. Identifier locks serve the
// connection-oriented protocols.
//
// Everything runs on the server's single thread. Receive and confirmation
// handlers are called from inside can_vTask and may queue frames and change
// the receive lists; queued frames go out from the next step on.
#pragma once

#include <cstdint>

struct PROT_CHANNEL;

constexpr uint8_t CAN_CONTROLLER_COUNT = 2;
constexpr uint8_t CAN_BOTH_CONTROLLERS = 0xFF;  // a link on both controllers
constexpr uint32_t CAN_RING_SIZE = 64;
constexpr uint8_t CAN_MAX_DATA = 64;
constexpr uint8_t CAN_CLASSIC_DATA = 8;
constexpr uint8_t CAN_MAX_CANDIDATES = 12;
constexpr uint32_t CAN_CONNECT_BAUDRATE = 500000;

// CAN_FRAME flags.
constexpr uint8_t CAN_FLAG_29BIT = 0x04;
constexpr uint8_t CAN_FLAG_MARK = 0x08;
constexpr uint8_t CAN_FLAG_FD = 0x10;
constexpr uint8_t CAN_FLAG_BRS = 0x20;
constexpr uint8_t CAN_FLAG_ESI = 0x80;

// Channel type of a ring entry whose confirmation nobody wants.
constexpr uint32_t CAN_TYPE_NO_CONFIRMATION = 15;

// Monitor directions.
constexpr uint8_t CAN_DIR_SENT = 0;
constexpr uint8_t CAN_DIR_RECEIVED = 1;

// One set of bus parameters, 68 bytes, host order. The client's
// physical-layer ComParam set carries the same fields big-endian.
#pragma pack(push, 1)
struct CAN_BUS_PARAMS {
  uint8_t flags;           // stored and compared only
  uint32_t baudrate;       // bit/s; 0 = not given (the first candidate is used)
  uint16_t samplePoint;    // percent
  uint16_t sjw;            // synchronisation jump width, percent
  uint8_t option1;         // stored and compared only
  uint8_t option2;         // stored only
  uint8_t candidateCount;  // 0..CAN_MAX_CANDIDATES
  uint32_t candidates[CAN_MAX_CANDIDATES];
  uint32_t fdBaudrate;     // CAN FD data phase, 0 = no bit-rate switch
  uint16_t fdSamplePoint;
  uint16_t fdSjw;
};
#pragma pack(pop)
static_assert(sizeof(CAN_BUS_PARAMS) == 68, "CAN_BUS_PARAMS is a 68-byte record");

// One CAN frame: a transmit-ring entry or a received frame.
struct CAN_FRAME {
  uint8_t flags;          // CAN_FLAG_*
  uint8_t length;         // data bytes
  uint32_t identifier;    // without flag bits
  uint32_t timestamp;     // engine microseconds: read time, or echo time of a ring entry
  // The device's own stamp (microseconds, wrapping at 32 bits): the read
  // order can differ from the bus order, since a device may hand a frame
  // over behind echoes it held back; these stamps keep the bus order.
  uint32_t deviceTime;
  uint8_t data[CAN_MAX_DATA];
  uint32_t channelType;   // LINK_TYPE of the queueing channel; 15 = no confirmation
  PROT_CHANNEL* owner;    // the queueing channel; cleared when it is destroyed
};

struct CAN_RXID_NODE {
  PROT_CHANNEL* channel;
  uint8_t channelType;
  uint32_t identifier;
  CAN_RXID_NODE* next;
};

struct CAN_FILTER {
  uint32_t length;  // data bytes compared, 0..8
  uint32_t idMask;
  uint8_t dataMask[8];
  uint32_t idPattern;
  uint8_t dataPattern[8];
};

struct CAN_FILTER_NODE {
  PROT_CHANNEL* channel;
  uint8_t channelType;
  uint32_t passCount;
  CAN_FILTER* pass;
  uint32_t blockCount;
  CAN_FILTER* block;
  CAN_FILTER_NODE* next;
};

// Records one frame on the attached bus monitor (identifier, data, length,
// direction, controller index, frame flags, time stamp).
using CAN_MONITOR_RECORD = uint8_t (*)(uint32_t identifier, const uint8_t* data, uint8_t length,
                                       uint8_t direction, uint8_t controller, uint8_t flags,
                                       uint32_t timestamp);

// A protocol layer's receive and confirmation handlers; the controller
// calls them by the channel type of the receive entry or ring entry.
using CAN_IND_HANDLER = void (*)(PROT_CHANNEL* channel, const CAN_FRAME* frame);
using CAN_CON_HANDLER = void (*)(PROT_CHANNEL* channel, const CAN_FRAME* entry);

struct CAN_CONTROLLER {
  const char* name;  // "Can1" or "Can2"
  uint8_t index;
  CAN_RXID_NODE* rxIds;
  CAN_FILTER_NODE* filters;
  PROT_CHANNEL* monitor;
  CAN_MONITOR_RECORD monitorRecord;
  PROT_CHANNEL* baudDetectOwner;
  uint32_t currentBaudrate;
  CAN_FRAME ring[CAN_RING_SIZE];
  uint32_t writeIndex;    // next free entry
  uint32_t sendIndex;     // next entry to send
  uint32_t confirmIndex;  // oldest entry waiting for its echo
  // Entries from the confirm index up to the send index have been sent and
  // wait for their echo, in the order they were sent; an entry leaves the
  // ring as soon as it waits for no echo any more, wherever it stands.
  uint8_t stopRetry;
  uint16_t refCount;
  CAN_BUS_PARAMS requested;
  CAN_BUS_PARAMS applied;
  unsigned long deviceChannel;  // J2534 channel, CAN_NO_DEVICE_CHANNEL when unconnected
  // When each sent entry went out (engine microseconds), for the echo bound.
  uint32_t sentAt[CAN_RING_SIZE];
};

constexpr unsigned long CAN_NO_DEVICE_CHANNEL = 0xFFFFFFFFul;

// A sent frame whose echo has not come within this time (engine
// microseconds) is given up, so that one lost echo cannot stop every later
// confirmation on the controller.
constexpr uint32_t CAN_ECHO_TIMEOUT_US = 500000;

extern CAN_CONTROLLER can_aController[CAN_CONTROLLER_COUNT];

// ---- Life cycle -------------------------------------------------------------
uint8_t can_vInitBusParams();
bool can_bInitInternal(uint8_t index);
bool can_bInit(PROT_CHANNEL* channel);
bool can_bInitAll();
bool can_bDeinitInternal(uint8_t index);
bool can_bDeinit(PROT_CHANNEL* channel);
uint8_t can_Activate(CAN_CONTROLLER* controller, uint8_t activate);
void can_vDeactivateAll();
// True when the device half sends and receives CAN FD frames for the
// channel's controller (the Vector device opened with interface version 4);
// the layers clear their CAN FD length codes otherwise.
bool can_bFdFrames(const PROT_CHANNEL* channel);

// The controller a channel's operations act on: its link's controller,
// controller 0 for a link on both, none for any other number.
CAN_CONTROLLER* can_pChannelController(const PROT_CHANNEL* channel);

// Forgets every reference the controllers hold to `channel` (ring entries,
// receive entries, filter nodes, monitor, baud detection). Called when the
// channel is destroyed.
void can_vChannelDestroyed(PROT_CHANNEL* channel);

// ---- Transmission -----------------------------------------------------------
// Queues one frame on the channel's controller; 0 when queued, 1 when it was
// refused (no controller, ring full, length above the entry). `canFd` asks
// for a CAN FD frame in builds with CAN FD.
uint8_t can_ubDataReq(uint8_t extended, uint32_t type, uint8_t mark, uint32_t identifier,
                      const uint8_t* data, uint8_t length, PROT_CHANNEL* channel,
                      uint8_t noConfirmation, uint8_t canFd = 0);
void can_StopTxErrRetry(PROT_CHANNEL* channel);
void can_vTask();
// Every message the device holds, read now (at most CAN_READ_HELD_MAX), each
// handed on as can_vTask's read does.
constexpr int CAN_READ_HELD_MAX = 256;
void can_vReadHeld();

// J2534 device half: true while Can1 has a device channel. The serving
// loop's rest on the device: one message read with a time-out of
// `timeoutMs` (returned as soon as the device has one) and kept for the next
// can_vTask, which takes it in place of its own read; true when one is kept.
bool can_bDeviceChannelOpen(void);
bool can_bWaitForMessage(uint32_t timeoutMs);
// The serving loop's rest (PDU_CONTROLLER_OPS waitDevice) of each device half.
int64_t can_llWaitForDevice(int64_t waitUs, uint8_t rest, int* wakeFd);

// Frames queued or sent and not yet confirmed on a controller.
uint32_t can_ulOutstanding(const CAN_CONTROLLER* controller);

// ---- Receive lists and filters ----------------------------------------------
bool can_insertRxID(uint8_t type, PROT_CHANNEL* channel, uint32_t identifier);
bool can_removeRxID(PROT_CHANNEL* channel, uint8_t type, uint32_t identifier);
uint8_t can_removeAllRxID(uint8_t type, PROT_CHANNEL* channel);
// `pass` and `block` point at arrays of 36-byte URID entries.
bool can_bRegisterFilters(PROT_CHANNEL* channel, uint8_t type, uint32_t passCount,
                          const uint8_t* pass, uint32_t blockCount, const uint8_t* block);
void can_vUnregisterFilters(PROT_CHANNEL* channel, uint8_t type);

void can_vSetLayerHandlers(uint32_t type, CAN_IND_HANDLER indication, CAN_CON_HANDLER confirmation);

// ---- Bus monitor hook -------------------------------------------------------
// Attaches (or, with nullptr, detaches) the bus monitor of controller `index`.
void can_vSetMonitor(uint8_t index, PROT_CHANNEL* monitor, CAN_MONITOR_RECORD record);

// ---- Bus parameters ---------------------------------------------------------
bool can_bSetBusParams(PROT_CHANNEL* channel, const CAN_BUS_PARAMS* params);
uint8_t setBusParams(CAN_CONTROLLER* controller, const CAN_BUS_PARAMS* params);
bool can_bBusParamsEqual(const CAN_BUS_PARAMS* a, const CAN_BUS_PARAMS* b);
void can_vChangeBaudrate(PROT_CHANNEL* channel, uint32_t baudrate);
bool can_bGetDetectedBaudrate(PROT_CHANNEL* channel, CAN_BUS_PARAMS* params);
void can_vSetBaudDetectOwner(PROT_CHANNEL* channel);
// The default set that reset offers and that a freshly connected device runs.
void can_vDefaultBusParams(CAN_BUS_PARAMS* params);

// ---- Identifier locks -------------------------------------------------------
bool can_bLockCanId(uint8_t bus, uint32_t identifier);
void can_vUnlockCanId(uint8_t bus, uint32_t identifier);
bool can_bIsCanIdLocked(uint8_t bus, uint32_t identifier);

// ---- Internal, visible for the device half and tests -------------------------
bool can_bFilterMatch(const CAN_FILTER* filter, const CAN_FRAME* frame);
void can_vHandleRxFrame(CAN_CONTROLLER* controller, const CAN_FRAME* frame);
void can_vDispatchRx(const CAN_FRAME* frame, PROT_CHANNEL* channel, uint8_t type);
void can_vHandleTxDone(CAN_CONTROLLER* controller, CAN_FRAME* entry);
// An echo read from the device: confirms the oldest sent entry it equals
// (identifier and its format, length, data), whichever position it holds.
void can_vHandleEcho(CAN_CONTROLLER* controller, const CAN_FRAME* echo);
// Gives up the oldest sent entry still waiting when its echo is overdue.
void can_vCheckEchoTimeout(CAN_CONTROLLER* controller, uint32_t now);
// Ring positions for the device half.
CAN_FRAME* can_pNextToSend(CAN_CONTROLLER* controller);
void can_vMarkSent(CAN_CONTROLLER* controller, uint32_t now, bool willEcho);
void can_vResetRing(CAN_CONTROLLER* controller);
