/*
 * The SAE J2534-1 (version 04.04) PassThru API as this project uses it:
 * the records, the numbers and the signatures of the 14 functions that a
 * PassThru library exports. Written from the published API values; any
 * Linux PassThru library built for LP64 (where unsigned long is 64 bits)
 * can stand in for the simulated device through these declarations.
 */
#ifndef ZELVORN_PLATFORM_J2534_J2534_H
#define ZELVORN_PLATFORM_J2534_J2534_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ------------------------------------------------------------ */

#define PASSTHRU_MSG_DATA_SIZE 4128

/* With 64-bit unsigned long the six leading fields take 48 bytes, so a record is 4176 bytes; a
   library built with 32-bit longs would lay it out as 4152 and could not share it. The full size
   applies however small DataSize is: an array of 100 messages takes 417,600 bytes, which matters
   when it is placed on a stack. */
typedef struct {
    unsigned long ProtocolID;
    unsigned long RxStatus;
    unsigned long TxFlags;
    unsigned long Timestamp; /* microseconds */
    unsigned long DataSize;
    unsigned long ExtraDataIndex;
    unsigned char Data[PASSTHRU_MSG_DATA_SIZE];
} PASSTHRU_MSG;

/* One parameter and its value. GET_CONFIG writes Value back into the same record, so the array
   handed over must be writable. */
typedef struct {
    unsigned long Parameter;
    unsigned long Value;
} SCONFIG;

/* NumOfParams counts SCONFIG records, not bytes: 2 means that ConfigPtr leads to 32 bytes. The
   list only points at the records, so they must outlive the call that uses them. */
typedef struct {
    unsigned long NumOfParams;
    SCONFIG *ConfigPtr;
} SCONFIG_LIST;

/* Carries a pointer and a count, not the bytes themselves. When it is used for output the caller
   provides the storage behind BytePtr. */
typedef struct {
    unsigned long NumOfBytes;
    unsigned char *BytePtr;
} SBYTE_ARRAY;

/* ---- Protocol identifiers ----------------------------------------------- */

#define J1850VPW     0x01
#define J1850PWM     0x02
#define ISO9141      0x03
#define ISO14230     0x04
/* These are plain macros without a prefix, so a short name such as CAN, PARITY or W1 replaces that
   identifier everywhere after this header is included. Include it late, and only where it is
   needed, to keep it from rewriting enumerators or members in other headers. */
#define CAN          0x05
#define ISO15765     0x06
#define SCI_A_ENGINE 0x07
#define SCI_A_TRANS  0x08
#define SCI_B_ENGINE 0x09
#define SCI_B_TRANS  0x0A

/* ---- Status codes ------------------------------------------------------- */

#define STATUS_NOERROR            0x00
/* Status codes are numbers, not bits, and must be compared for equality: 0x03 is
   ERR_INVALID_PROTOCOL_ID, not a mix of 0x01 and 0x02. Since STATUS_NOERROR is 0, testing for
   non-zero finds any failure. */
#define ERR_NOT_SUPPORTED         0x01
#define ERR_INVALID_CHANNEL_ID    0x02
#define ERR_INVALID_PROTOCOL_ID   0x03
#define ERR_NULL_PARAMETER        0x04
#define ERR_INVALID_IOCTL_VALUE   0x05
#define ERR_INVALID_FLAGS         0x06
#define ERR_FAILED                0x07
#define ERR_DEVICE_NOT_CONNECTED  0x08
#define ERR_TIMEOUT               0x09
#define ERR_INVALID_MSG           0x0A
#define ERR_INVALID_TIME_INTERVAL 0x0B
#define ERR_EXCEEDED_LIMIT        0x0C
#define ERR_INVALID_MSG_ID        0x0D
#define ERR_DEVICE_IN_USE         0x0E
#define ERR_INVALID_IOCTL_ID      0x0F
#define ERR_BUFFER_EMPTY          0x10
#define ERR_BUFFER_FULL           0x11
#define ERR_BUFFER_OVERFLOW       0x12
#define ERR_PIN_INVALID           0x13
#define ERR_CHANNEL_IN_USE        0x14
#define ERR_MSG_PROTOCOL_ID       0x15
#define ERR_INVALID_FILTER_ID     0x16
#define ERR_NO_FLOW_CONTROL       0x17
#define ERR_NOT_UNIQUE            0x18
#define ERR_INVALID_BAUDRATE      0x19
#define ERR_INVALID_DEVICE_ID     0x1A

/* ---- Ioctl identifiers -------------------------------------------------- */

#define GET_CONFIG                          0x01
#define SET_CONFIG                          0x02
/* The battery belongs to the device and not to a channel, so this request passes a device ID in
   the first argument of PassThruIoctl, although that parameter is named ChannelID. */
#define READ_VBATT                          0x03 /* output: unsigned long, mV */
#define FIVE_BAUD_INIT                      0x04 /* SBYTE_ARRAY in (address) / out (2 key bytes) */
#define FAST_INIT                           0x05 /* PASSTHRU_MSG in / out, either may be NULL */
/* Numbering goes from 0x05 to 0x07, so these values cannot be turned into an enumeration that
   simply counts up. */
#define CLEAR_TX_BUFFER                     0x07
#define CLEAR_RX_BUFFER                     0x08
#define CLEAR_PERIODIC_MSGS                 0x09
#define CLEAR_MSG_FILTERS                   0x0A
#define CLEAR_FUNCT_MSG_LOOKUP_TABLE        0x0B
#define ADD_TO_FUNCT_MSG_LOOKUP_TABLE       0x0C
#define DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE  0x0D
#define READ_PROG_VOLTAGE                   0x0E

/* ---- Configuration parameters (SCONFIG.Parameter) ----------------------- */
/* P1, P3 and P4 values are in 0.5 ms units; W and T values in ms. */

#define DATA_RATE         0x01
#define LOOPBACK          0x03
#define NODE_ADDRESS      0x04
#define NETWORK_LINE      0x05
#define P1_MIN            0x06
#define P1_MAX            0x07
#define P2_MIN            0x08
#define P2_MAX            0x09
/* A value of 110 here means 55 ms; forgetting the half-millisecond unit doubles the intended time. */
#define P3_MIN            0x0A
#define P3_MAX            0x0B
#define P4_MIN            0x0C
#define P4_MAX            0x0D
#define W1                0x0E
#define W2                0x0F
#define W3                0x10
#define W4                0x11
#define W5                0x12
#define TIDLE             0x13
#define TINIL             0x14
#define TWUP              0x15
#define PARITY            0x16
#define BIT_SAMPLE_POINT  0x17
#define SYNC_JUMP_WIDTH   0x18
/* W0 stands apart from W1 to W5 (0x0E to 0x12), so code that loops over the W parameters by number
   misses it. T3_MAX at 0x24 is likewise outside the run from T1_MAX to T5_MAX. */
#define W0                0x19
#define T1_MAX            0x1A
#define T2_MAX            0x1B
#define T4_MAX            0x1C
#define T5_MAX            0x1D
#define ISO15765_BS       0x1E
#define ISO15765_STMIN    0x1F
#define DATA_BITS         0x20
#define FIVE_BAUD_MOD     0x21
#define BS_TX             0x22
#define STMIN_TX          0x23
#define T3_MAX            0x24
#define ISO15765_WFT_MAX  0x25

/* ---- Connect flags ------------------------------------------------------ */

#define CAN_29BIT_ID         0x00000100
/* Shares the bit 0x200 with WAIT_P3_MIN_ONLY below. The meaning depends on whether the word is a
   connect flag or a message's TxFlags, so the two words must not be merged or copied into each
   other. */
#define ISO9141_NO_CHECKSUM  0x00000200
#define CAN_ID_BOTH          0x00000800
#define ISO9141_K_LINE_ONLY  0x00001000

/* ---- TxFlags (CAN_29BIT_ID above applies as well) ----------------------- */

#define ISO15765_FRAME_PAD   0x00000040
/* Flags combine by OR: a padded frame with extended addressing and a 29-bit identifier carries
   0x40 | 0x80 | 0x100 = 0x1C0. */
#define ISO15765_ADDR_TYPE   0x00000080
#define WAIT_P3_MIN_ONLY     0x00000200
#define SCI_MODE             0x00400000
#define SCI_TX_VOLTAGE       0x00800000

/* ---- RxStatus (ISO15765_ADDR_TYPE and CAN_29BIT_ID above apply too) ----- */

#define TX_MSG_TYPE              0x00000001 /* echo of our own transmission */
#define START_OF_MESSAGE         0x00000002
/* The same bit as START_OF_MESSAGE, so the two cannot be told apart by value; the protocol of the
   message decides which name fits. */
#define ISO15765_FIRST_FRAME     0x00000002
#define RX_BREAK                 0x00000004
#define TX_INDICATION            0x00000008
/* A second name for TX_INDICATION: testing either one gives the same answer. */
#define TX_DONE                  0x00000008
#define ISO15765_PADDING_ERROR   0x00000010

/* ---- Filter types ------------------------------------------------------- */

#define PASS_FILTER          0x01
#define BLOCK_FILTER         0x02
#define FLOW_CONTROL_FILTER  0x03

/* ---- Programming voltage specials (PassThruSetProgrammingVoltage) ------- */

#define SHORT_TO_GROUND      0xFFFFFFFEUL
/* This is 4294967295 and not all ones in a 64-bit unsigned long. Passing -1 would give
   0xFFFFFFFFFFFFFFFF, which does not compare equal, so use the macro itself. */
#define VOLTAGE_OFF          0xFFFFFFFFUL

/* Text buffers of PassThruReadVersion and PassThruGetLastError. */
#define J2534_TEXT_SIZE 80

/* ---- The 14 functions --------------------------------------------------- */
/* A PassThru library exports these names; a client resolves them at run
 * time through the pointer types below. */

typedef long (*PTOPEN)(void *pName, unsigned long *pDeviceID);
/* Each pointer type must keep the same signature as the function of that name declared below. A
   symbol looked up at run time is cast to its type, so the compiler cannot notice a mismatch
   between the two. */
typedef long (*PTCLOSE)(unsigned long DeviceID);
typedef long (*PTCONNECT)(unsigned long DeviceID, unsigned long ProtocolID,
                          unsigned long Flags, unsigned long BaudRate,
                          unsigned long *pChannelID);
typedef long (*PTDISCONNECT)(unsigned long ChannelID);
/* pNumMsgs works both ways: it goes in as the number of records that pMsg has room for and comes
   back as the number filled, so it has to be set again before every call. */
typedef long (*PTREADMSGS)(unsigned long ChannelID, PASSTHRU_MSG *pMsg,
                           unsigned long *pNumMsgs, unsigned long Timeout);
typedef long (*PTWRITEMSGS)(unsigned long ChannelID, PASSTHRU_MSG *pMsg,
                            unsigned long *pNumMsgs, unsigned long Timeout);
typedef long (*PTSTARTPERIODICMSG)(unsigned long ChannelID, PASSTHRU_MSG *pMsg,
                                   unsigned long *pMsgID,
                                   unsigned long TimeInterval);
typedef long (*PTSTOPPERIODICMSG)(unsigned long ChannelID, unsigned long MsgID);
/* Device, channel, filter and message IDs are all unsigned long, so swapped arguments compile
   without a warning. pFlowControlMsg matters only for FLOW_CONTROL_FILTER; the pass and block
   types take NULL there. */
typedef long (*PTSTARTMSGFILTER)(unsigned long ChannelID,
                                 unsigned long FilterType,
                                 PASSTHRU_MSG *pMaskMsg,
                                 PASSTHRU_MSG *pPatternMsg,
                                 PASSTHRU_MSG *pFlowControlMsg,
                                 unsigned long *pFilterID);
typedef long (*PTSTOPMSGFILTER)(unsigned long ChannelID, unsigned long FilterID);
typedef long (*PTSETPROGRAMMINGVOLTAGE)(unsigned long DeviceID,
                                        unsigned long PinNumber,
                                        unsigned long Voltage);
/* No buffer sizes are passed, so each of the three texts needs J2534_TEXT_SIZE bytes of its own. */
typedef long (*PTREADVERSION)(unsigned long DeviceID, char *pFirmwareVersion,
                              char *pDllVersion, char *pApiVersion);
typedef long (*PTGETLASTERROR)(char *pErrorDescription);
/* The types behind pInput and pOutput depend on IoctlID and nothing checks them: SET_CONFIG reads
   an SCONFIG_LIST, while READ_VBATT writes an unsigned long. */
typedef long (*PTIOCTL)(unsigned long ChannelID, unsigned long IoctlID,
                        void *pInput, void *pOutput);

/* Declarations matching the exported names, for a library that implements
 * them (the simulated device) and for code that links one directly. */
long PassThruOpen(void *pName, unsigned long *pDeviceID);
long PassThruClose(unsigned long DeviceID);
long PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID,
                     unsigned long Flags, unsigned long BaudRate,
                     unsigned long *pChannelID);
long PassThruDisconnect(unsigned long ChannelID);
long PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg,
                      unsigned long *pNumMsgs, unsigned long Timeout);
long PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg,
                       unsigned long *pNumMsgs, unsigned long Timeout);
long PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG *pMsg,
                              unsigned long *pMsgID, unsigned long TimeInterval);
long PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID);
long PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType,
                            PASSTHRU_MSG *pMaskMsg, PASSTHRU_MSG *pPatternMsg,
                            PASSTHRU_MSG *pFlowControlMsg,
                            unsigned long *pFilterID);
long PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID);
long PassThruSetProgrammingVoltage(unsigned long DeviceID,
                                   unsigned long PinNumber,
                                   unsigned long Voltage);
long PassThruReadVersion(unsigned long DeviceID, char *pFirmwareVersion,
                         char *pDllVersion, char *pApiVersion);
long PassThruGetLastError(char *pErrorDescription);
long PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID,
                   void *pInput, void *pOutput);

#ifdef __cplusplus
}
#endif

#endif /* ZELVORN_PLATFORM_J2534_J2534_H */
