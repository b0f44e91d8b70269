/* The XL Driver Library as linkserv_vector uses it: the functions, records,
 * event tags, flags and status values of a Vector CAN interface that the
 * Vector device back end calls and relies on, and nothing more.
 *
 * Written for this project: the record layouts and every status value other
 * than the four the back end tests are this project's own, shared by the back
 * end and the simulated library in sim/vxl. C linkage, native 64-bit types.
 * The library is linked as libvxlapi.so. */
#ifndef ZV_PLATFORM_VXL_XL_API_H
#define ZV_PLATFORM_VXL_XL_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int16_t XLstatus;
typedef int32_t XLportHandle;  /* XL_INVALID_PORTHANDLE when no port is open */
typedef uint64_t XLaccess;     /* one bit per channel of the driver configuration */
typedef int XLhandle;          /* a notification: a file descriptor to poll for reading */

#define XL_INVALID_PORTHANDLE (-1)

/* Status values the back end relies on. */
#define XL_SUCCESS 0
#define XL_STATUS_QUEUE_EMPTY 10          /* xlReceive, xlCanReceive: no event waiting */
#define XL_STATUS_NO_INTERFACE_V4 117     /* xlOpenPort: interface version 4 not offered */
#define XL_STATUS_DEVICE_LOST 155         /* transmit: the device is gone */

/* Further status values of the simulated library (any nonzero value is a
 * failure to the back end). */
#define XL_STATUS_TX_QUEUE_FULL 11
#define XL_STATUS_INVALID_PORT 12
#define XL_STATUS_INVALID_ACCESS 13
#define XL_STATUS_NOT_ACTIVE 14
#define XL_STATUS_INVALID_ARGUMENT 15
#define XL_STATUS_PORT_REFUSED 16
#define XL_STATUS_DRIVER_NOT_OPEN 17
#define XL_STATUS_NO_DRIVER 18
#define XL_STATUS_NOT_SUPPORTED 19
#define XL_STATUS_CHANNEL_ACTIVE 20   /* bus timing cannot change while the channel is active */

#define XL_INTERFACE_VERSION_3 3  /* classic CAN, XLevent records */
#define XL_INTERFACE_VERSION_4 4  /* CAN FD, XLcanTxEvent and XLcanRxEvent records */

#define XL_BUS_TYPE_CAN 1
#define XL_ACTIVATE_RESET_CLOCK 8
#define XL_BUS_CAPABILITY_CAN 0x10000u   /* in channelBusCapabilities */
#define XL_CHANNEL_CAPABILITY_CANFD 0x1u /* in channelCapabilities */

/* XLevent tags and message flags (interface version 3). */
#define XL_RECEIVE_MSG 1
#define XL_TRANSMIT_MSG 10
#define XL_CAN_MSG_FLAG_TX_COMPLETED 0x40

/* Bit 31 of a message identifier: 29-bit identifier. */
#define XL_CAN_EXT_MSG_ID 0x80000000u

/* XLcanTxEvent and XLcanRxEvent tags and message flags (version 4). */
#define XL_CAN_EV_TAG_TX_MSG 0x440
#define XL_CAN_EV_TAG_RX_OK 0x400
#define XL_CAN_EV_TAG_TX_OK 0x404
#define XL_CAN_FLAG_EDL 0x1u  /* CAN FD frame */
#define XL_CAN_FLAG_BRS 0x2u  /* bit-rate switch */
#define XL_CAN_FLAG_ESI 0x4u  /* error state indicator (received only) */

#define XL_CLASSIC_DATA 8
#define XL_FD_DATA 64
#define XL_CONFIG_MAX_CHANNELS 64
#define XL_CHANNEL_NAME_SIZE 32

/* One channel of the driver configuration. */
typedef struct XLchannelConfig {
  char name[XL_CHANNEL_NAME_SIZE];
  uint32_t serialNumber;        /* of the device the channel belongs to */
  uint32_t channelIndex;
  XLaccess channelMask;
  uint32_t channelBusCapabilities;
  uint32_t channelCapabilities;
} XLchannelConfig;

typedef struct XLdriverConfig {
  uint32_t channelCount;
  uint32_t reserved;
  XLchannelConfig channel[XL_CONFIG_MAX_CHANNELS];
} XLdriverConfig;

/* A classic CAN message inside an XLevent. */
typedef struct XLcanMsg {
  uint32_t id;     /* bit 31: XL_CAN_EXT_MSG_ID */
  uint16_t flags;  /* XL_CAN_MSG_FLAG_* */
  uint16_t dlc;    /* only the low byte counts */
  uint8_t data[XL_CLASSIC_DATA];
  uint8_t reserved[16];
} XLcanMsg;

/* Event record of interface version 3, 48 bytes. */
typedef struct XLevent {
  uint8_t tag;
  uint8_t channelIndex;
  uint16_t transactionId;
  uint16_t portHandle;
  uint8_t flags;
  uint8_t reserved;
  uint64_t timeStamp;  /* nanoseconds since activation */
  union {
    XLcanMsg msg;
    uint8_t raw[32];
  } tagData;
} XLevent;

/* A CAN or CAN FD message to send (interface version 4). */
typedef struct XLcanTxMsg {
  uint32_t canId;     /* bit 31: XL_CAN_EXT_MSG_ID */
  uint32_t msgFlags;  /* XL_CAN_FLAG_EDL, XL_CAN_FLAG_BRS */
  uint8_t dlc;        /* data length code: 0-8, 9-15 for 12-64 bytes */
  uint8_t reserved[7];
  uint8_t data[XL_FD_DATA];
} XLcanTxMsg;

/* Transmit record of interface version 4, 88 bytes. */
typedef struct XLcanTxEvent {
  uint16_t tag;  /* XL_CAN_EV_TAG_TX_MSG */
  uint16_t transId;
  uint8_t channelIndex;
  uint8_t reserved[3];
  XLcanTxMsg tagData;
} XLcanTxEvent;

/* A received frame or the echo of a sent one (interface version 4). */
typedef struct XLcanRxMsg {
  uint32_t canId;
  uint32_t msgFlags;  /* XL_CAN_FLAG_EDL, XL_CAN_FLAG_BRS, XL_CAN_FLAG_ESI */
  uint8_t dlc;
  uint8_t reserved[7];
  uint8_t data[XL_FD_DATA];
} XLcanRxMsg;

/* Receive record of interface version 4. */
typedef struct XLcanRxEvent {
  uint16_t tag;  /* XL_CAN_EV_TAG_RX_OK, XL_CAN_EV_TAG_TX_OK or another event */
  uint16_t channelIndex;
  uint32_t size;       /* bytes of the record in use */
  uint64_t timeStamp;  /* nanoseconds since activation */
  union {
    XLcanRxMsg canRxOkMsg;
    XLcanRxMsg canTxOkMsg;
    uint8_t raw[96];
  } tagData;
} XLcanRxEvent;

/* CAN FD bit timing, 40 bytes. TSEG1 without the synchronisation segment. */
typedef struct XLcanFdConf {
  uint32_t arbitrationBitRate;
  uint32_t sjwAbr;
  uint32_t tseg1Abr;
  uint32_t tseg2Abr;
  uint32_t dataBitRate;
  uint32_t sjwDbr;
  uint32_t tseg1Dbr;
  uint32_t tseg2Dbr;
  uint32_t reserved[2];
} XLcanFdConf;

#ifdef __cplusplus
static_assert(sizeof(XLevent) == 48, "XLevent is a 48-byte record");
static_assert(sizeof(XLcanTxEvent) == 88, "XLcanTxEvent is an 88-byte record");
static_assert(sizeof(XLcanFdConf) == 40, "XLcanFdConf is a 40-byte record");
#endif

XLstatus xlOpenDriver(void);
XLstatus xlCloseDriver(void);
XLstatus xlGetDriverConfig(XLdriverConfig* config);
/* `permissionMask`: in, the channels asked for; out, those granted. */
XLstatus xlOpenPort(XLportHandle* portHandle, const char* userName, XLaccess accessMask, XLaccess* permissionMask,
                    uint32_t rxQueueSize, uint32_t interfaceVersion, uint32_t busType);
XLstatus xlClosePort(XLportHandle portHandle);
XLstatus xlCanSetReceiveMode(XLportHandle portHandle, uint8_t errorFrames, uint8_t chipStates);
XLstatus xlActivateChannel(XLportHandle portHandle, XLaccess accessMask, uint32_t busType, uint32_t flags);
XLstatus xlDeactivateChannel(XLportHandle portHandle, XLaccess accessMask);
/* `messageCount`: in, records offered; out, records taken. */
XLstatus xlCanTransmit(XLportHandle portHandle, XLaccess accessMask, uint32_t* messageCount, XLevent* messages);
XLstatus xlCanTransmitEx(XLportHandle portHandle, XLaccess accessMask, uint32_t messageCount, uint32_t* sent,
                         XLcanTxEvent* messages);
/* `eventCount`: in, room for records; out, records read. */
XLstatus xlReceive(XLportHandle portHandle, uint32_t* eventCount, XLevent* events);
XLstatus xlCanReceive(XLportHandle portHandle, XLcanRxEvent* event);
XLstatus xlCanSetChannelBitrate(XLportHandle portHandle, XLaccess accessMask, uint32_t bitRate);
XLstatus xlCanFdSetConfiguration(XLportHandle portHandle, XLaccess accessMask, const XLcanFdConf* config);
XLstatus xlCanFlushTransmitQueue(XLportHandle portHandle, XLaccess accessMask);
const char* xlGetErrorString(XLstatus status);
/* The port's receive notification: `*handle` polls readable (POLLIN) once the
 * receive queue holds `queueLevel` events or more (1 or more), and may
 * also do so without them; nothing is to be read from it, and a receive call
 * that empties the queue clears it. The library owns the descriptor and
 * closes it with the port. A driver without notifications answers
 * XL_STATUS_NOT_SUPPORTED. */
XLstatus xlSetNotification(XLportHandle portHandle, XLhandle* handle, int queueLevel);

#ifdef __cplusplus
}
#endif

#endif
