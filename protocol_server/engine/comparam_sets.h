// The stored ComParam records of every link type. Each record is packed and
// holds its numbers in host order; the fields keep the client's wire order
// except where a record says otherwise (the change-speed group of the
// ISO 15765-2/KWP2000 and raw-CAN application sets, the timing table keys,
// the stored-only tail of the TP1.6 transport set). The protocol layers read
// these records directly (e.g. cp->CP_P2Max). Fields lie at unaligned
// offsets: read them by value, never through a pointer or reference to a
// member (std::min, std::max and test macros bind references: copy first).
#pragma once

#include <cstddef>
#include <cstdint>

// Lengths of the sets as the client sends them.
constexpr uint16_t LEN_OF_ISO_15765_3_PARAM_BYTE_SET = 163;      // A163
constexpr uint16_t LEN_OF_XQN_KWP2000_PARAM_BYTE_SET = 101;      // A101
constexpr uint16_t LEN_OF_ISO_11898_RAW_3_PARAM_BYTE_SET = 45;   // R45
constexpr uint16_t LEN_OF_ISO_11898_RAW_2_PARAM_BYTE_SET = 8;    // R8
constexpr uint16_t LEN_OF_KW1281_TP16_3_PARAM_SET = 63;          // K63
constexpr uint16_t LEN_OF_KW1281_TP16_2_PARAM_SET = 82;          // Q82
constexpr uint16_t LEN_OF_MSP_KW1281_PARAM_SET = 102;            // W102
constexpr uint16_t LEN_OF_ISO_11898_1_PARAM_BYTE_SET = 68;       // CAN physical layer
constexpr uint16_t LEN_OF_ISO_15765_2_PARAM_BYTE_SET = 49;       // I49
constexpr uint16_t LEN_OF_TP20_PARAM_BYTE_SET = 72;              // T72
constexpr uint16_t LEN_OF_TP16_PARAM_BYTE_SET = 89;              // P89 as sent
constexpr uint16_t LEN_OF_TP16_PARAM_STORED = 93;                // P89 as stored
constexpr uint16_t LEN_OF_KWP2000_KLINE_PARAM_BYTE_SET = 88;     // K88
constexpr uint16_t LEN_OF_MONITOR_PARAM_BYTE_SET = 418;          // M418
constexpr uint16_t LEN_OF_KLINE_PHYS_PARAM_BYTE_SET = 7;         // K-line physical layer
constexpr uint16_t LEN_OF_URID_TRAILER = 23;                     // count byte + one 22-byte URID entry

constexpr unsigned CP_ECU_TIMING_TABLE_SIZE = 4;
constexpr unsigned CP_MON_ID_LIST_SIZE = 100;
constexpr unsigned CP_CAN_BAUD_CANDIDATES = 12;
constexpr unsigned CP_MESSAGE_SIZE = 12;  // tester-present and change-speed byte strings

#pragma pack(push, 1)

// One entry of the ECU timing table: the key in host order, the P2 (ms) and
// P2* (10 ms) halves kept big-endian exactly as the client sent them.
struct comparam_EcuTimingEntry {
  uint16_t key;
  uint8_t p2[2];
  uint8_t p2Star[2];
};

// The change-speed group in its stored order: control byte, message, length,
// rate, option byte, delay. Shared by the A163 and R45 records.
struct comparam_ChangeSpeed {
  uint8_t CP_ChangeSpeedCtrl;
  uint8_t CP_ChangeSpeedMessage[CP_MESSAGE_SIZE];
  uint8_t CP_ChangeSpeedMessageLength;
  uint32_t CP_ChangeSpeedRate;
  uint8_t CP_ChangeSpeedOption;
  uint32_t CP_ChangeSpeedTxDelay;
};

// A163: application set of ISO 15765-2 and KWP2000-on-K-line links.
struct comparam_A163 {
  uint32_t CP_P2Max;
  uint32_t CP_P2Min;
  uint32_t CP_P2Star;
  uint32_t CP_P3Func;
  uint32_t CP_P3Phys;
  uint32_t CP_P3Min;
  uint32_t CP_RC21CompletionTimeout;
  uint8_t CP_RC21Handling;
  uint32_t CP_RC21RequestTime;
  uint32_t CP_RC23CompletionTimeout;
  uint8_t CP_RC23Handling;
  uint32_t CP_RC23RequestTime;
  uint32_t CP_RC78CompletionTimeout;
  uint8_t CP_RC78Handling;
  uint32_t CP_RCByteOffset;
  uint8_t CP_StartMsgIndEnable;
  uint32_t CP_TesterPresentTime;
  uint8_t CP_TesterPresentHandling;
  uint8_t CP_TesterPresentReqRsp;
  uint8_t CP_TesterPresentMessage[CP_MESSAGE_SIZE];
  uint8_t TesterPresentMessageLength;
  uint8_t CP_TesterPresentAddrMode;
  uint8_t CP_TesterPresentSendType;
  uint8_t CP_TesterPresentExpPosResp[CP_MESSAGE_SIZE];
  uint8_t CP_TesterPresentExpPosRespLength;
  uint8_t CP_TesterPresentExpNegResp[CP_MESSAGE_SIZE];
  uint8_t CP_TesterPresentExpNegRespLength;
  uint32_t CP_CyclicRespTimeout;
  uint8_t CP_EcuTimingEnable;
  uint32_t CP_EcuTimingOffset;
  uint8_t CP_TransmitIndEnable;
  uint32_t CP_RepeatReqCountApp;
  comparam_EcuTimingEntry CP_EcuTimingTable[CP_ECU_TIMING_TABLE_SIZE];
  uint8_t CP_EcuTimingTableCount;
  comparam_ChangeSpeed CP_ChangeSpeed;
  uint8_t CP_ReservedByte161;
  uint8_t CP_TesterPresentGrouping;
};

// A101: application set of TP2.0 and TP1.6 links (stored in wire order).
struct comparam_A101 {
  uint32_t CP_P2Max;
  uint32_t CP_P2Min;
  uint32_t CP_P2Star;
  uint32_t CP_P3Min;
  uint32_t CP_RC21CompletionTimeout;
  uint8_t CP_RC21Handling;
  uint32_t CP_RC21RequestTime;
  uint32_t CP_RC23CompletionTimeout;
  uint8_t CP_RC23Handling;
  uint32_t CP_RC23RequestTime;
  uint32_t CP_RC78CompletionTimeout;
  uint8_t CP_RC78Handling;
  uint32_t CP_RCByteOffset;
  uint8_t CP_StartMsgIndEnable;
  uint32_t CP_CyclicRespTimeout;
  uint32_t CP_RepeatReqCountApp;
  uint32_t CP_TesterPresentTime;
  uint8_t CP_TesterPresentHandling;
  uint8_t CP_TesterPresentReqRsp;
  uint8_t CP_TesterPresentMessage[CP_MESSAGE_SIZE];
  uint8_t TesterPresentMessageLength;
  uint8_t CP_TesterPresentAddrMode;
  uint8_t CP_TesterPresentSendType;
  uint8_t CP_TesterPresentExpPosResp[CP_MESSAGE_SIZE];
  uint8_t CP_TesterPresentExpPosRespLength;
  uint8_t CP_TesterPresentExpNegResp[CP_MESSAGE_SIZE];
  uint8_t CP_TesterPresentExpNegRespLength;
  uint8_t CP_ReportNegResp;
  uint8_t CP_TransmitIndEnable;
};

// R45: application set of raw-CAN links.
struct comparam_R45 {
  uint32_t CP_CyclicRespTimeout;
  uint32_t CP_P2Max;
  uint32_t CP_P3Phys;
  uint32_t CP_P3Func;
  uint8_t CP_ReservedByte16;
  uint32_t CP_RepeatReqCountApp;
  uint8_t CP_RawSequenceMode;
  comparam_ChangeSpeed CP_ChangeSpeed;
};

// K63: application set of KW1281-on-TP1.6 links (stored in wire order).
struct comparam_K63 {
  uint8_t CP_ReservedByte0;
  uint32_t CP_P2Max;
  uint32_t CP_P3Min;
  uint32_t CP_RepeatReqCountApp;
  uint8_t CP_ReservedByte13;
  uint8_t CP_ReportNegResp;
  uint8_t CP_TesterPresentExpPosResp[CP_MESSAGE_SIZE];
  uint8_t CP_TesterPresentExpPosRespLength;
  uint8_t CP_TesterPresentHandling;
  uint8_t CP_TesterPresentMessage[CP_MESSAGE_SIZE];
  uint8_t TesterPresentMessageLength;
  uint8_t CP_TesterPresentAddrMode;
  uint8_t CP_TesterPresentSendType;
  uint8_t CP_TesterPresentReqRsp;
  uint32_t CP_TesterPresentTime;
  uint8_t CP_TransmitIndEnable;
  uint8_t CPM_XQ1281_CollectBlocksOnIdle;
  uint8_t CPM_XQ1281_DisableBlockTitleCheck;
  uint8_t CPM_XQ1281_GenerateHeader;
  uint8_t CPM_XQ1281_MaxNoAck1Ecu;
  uint8_t CPM_XQ1281_MaxNoAck1TG;
  uint8_t CPM_XQ1281_RemoveHeader;
  uint8_t CPM_XQ1281_RepeatLastBlock;
  uint8_t CPM_XQ1281_RespToStopComm;
  uint32_t CPM_XQ1281_SkipAckCompletionTimeout;  // microseconds
  uint8_t CPM_XQ1281_SkipLeadingAckBlocks;
};

// I49: ISO 15765-2 transport set.
struct comparam_I49 {
  uint8_t CP_RequestAddrMode;
  uint8_t CP_BlockSize;
  uint16_t CP_BlockSizeOverride;
  uint32_t CP_As;
  uint32_t CP_Ar;
  uint32_t CP_Bs;
  uint32_t CP_Br;
  uint32_t CP_Cs;
  uint32_t CP_Cr;
  uint16_t CP_StMin;
  uint32_t CP_StMinOverride;
  uint32_t CP_CanFuncReqId;
  uint8_t CP_CanFillerByteHandling;
  uint8_t CP_CanFillerByte;
  uint8_t CP_CanFuncReqExtAddr;
  uint8_t CP_CanFuncReqFormat;
  uint8_t CP_ReservedByte42;
  uint16_t CP_MaxWaitFrames;
  uint8_t CP_SendMarkedFrame;
  uint8_t CP_FirstConsecutiveSn;
  uint8_t CP_CanFdLengthCode;
  uint8_t CP_EscapeSequenceEnable;
};

// R8: raw-CAN transport set.
struct comparam_R8 {
  uint32_t CP_As;
  uint8_t CP_CanFillerByte;
  uint8_t CP_CanFillerByteHandling;
  uint8_t CP_SendMarkedFrame;
  uint8_t CP_CanFdLengthCode;
};

// T72: TP2.0 transport set.
struct comparam_T72 {
  uint8_t CPM_XQTP_CollectMessages;
  uint8_t CPM_XQTP_ApplicationType;
  uint8_t CPM_XQTP_BlockSize;
  uint8_t CPM_XQTP_ConnectionTestMode;
  uint8_t CPM_XQTP_DestAddr;
  uint8_t CPM_XQTP_LastFrameNoAck;
  uint16_t CPM_XQTP_MNCT;
  uint16_t CPM_XQTP_MNT;
  uint16_t CPM_XQTP_MNTB;
  uint8_t CPM_XQTP_MNTC;
  uint32_t CPM_XQTP_TCT;
  uint32_t CPM_XQTP_TWait;
  uint32_t CPM_XQTP_T1;
  uint32_t CPM_XQTP_T3;
  uint32_t CPM_XQTP_TSetup;
  uint32_t CPM_XQTP_TE;
  uint8_t CPM_XQTP_TesterAddr;
  uint32_t CPM_XQTP_TDisconnect;
  uint8_t CPM_XQTP_BlockSizeOverride;
  uint8_t CPM_XQTP_BlockSizeValue;
  uint8_t CPM_XQTP_T1Override;
  uint32_t CPM_XQTP_T1Value;
  uint8_t CPM_XQTP_T3Override;
  uint32_t CPM_XQTP_T3Value;
  uint32_t CPM_XQTP_TWaitEcuDc;
  uint8_t CPM_XQTP_InfoReceive;
  uint8_t CPM_XQTP_InfoTransmit;
  uint32_t CPM_XQTP_TConf;
  uint32_t CPM_XQTP_TAck;
  uint32_t CPM_XQTP_TSendCs;
};

// P89: TP1.6 transport set, 89 bytes as sent plus the stored-only
// response-code position.
struct comparam_P89 {
  uint32_t CPM_XQTP_T1;
  uint32_t CPM_XQTP_T3;
  uint32_t CPM_XQTP_T2;
  uint32_t CPM_XQTP_T4;
  uint32_t CPM_XQTP_TSetup;
  uint32_t CPM_XQTP_TE;
  uint8_t CPM_XQTP_BlockSize;
  uint8_t CPM_XQTP_MNTC;
  uint32_t CPM_XQTP_MNT;
  uint8_t CPM_XQTP_5BaudAddress;
  uint8_t CP_EnableConcatenation;
  uint8_t CP_HeaderFormatKW;
  uint8_t CP_ReservedByte33;
  uint8_t CP_PhysReqTargetAddr;
  uint8_t CP_TesterSourceAddress;
  uint8_t CPM_XQTP_BusTypeClass;
  uint8_t CPM_XQTP_ChecksumCheck;
  uint8_t CPM_XQTP_DestAddr;
  uint8_t CPM_XQTP_TesterAddr;
  uint8_t CPM_XQTP_LastFrameNoAck;
  uint8_t CPM_XQTP_BlockSizeOverride;
  uint8_t CPM_XQTP_BlockSizeValue;
  uint8_t CPM_XQTP_T1Override;
  uint32_t CPM_XQTP_T1Value;
  uint8_t CPM_XQTP_T2Override;
  uint32_t CPM_XQTP_T2Value;
  uint8_t CPM_XQTP_T3Override;
  uint32_t CPM_XQTP_T3Value;
  uint8_t CPM_XQTP_T4Override;
  uint32_t CPM_XQTP_T4Value;
  uint8_t CP_ReservedBytes63[5];
  uint32_t CP_ReservedTime68;
  uint32_t CPM_XQTP_TWaitEcuDc;
  uint8_t CP_ReservedByte76;
  uint32_t CPM_XQTP_TConf;
  uint32_t CPM_XQTP_TAck;
  uint32_t CPM_XQTP_TSendCs;
  uint32_t CPM_XQTP_NrcPosition;  // stored only
};

// Q82: transport set of KW1281-on-TP1.6 links.
struct comparam_Q82 {
  uint8_t CP_5BaudAddressPhys;
  uint8_t CP_5BaudMode;
  uint8_t CP_EnableConcatenation;
  uint8_t CP_InitializationSettings;
  uint8_t CPM_XQTP_5BaudAddressParity;
  uint8_t CPM_XQTP_BlockSize;
  uint8_t CPM_XQTP_BlockSizeOverride;
  uint8_t CPM_XQTP_BlockSizeValue;
  uint8_t CPM_XQTP_BusTypeClass;
  uint8_t CP_ReservedByte9;  // not read by any layer
  uint32_t CPM_XQTP_TWaitEndComm;
  uint32_t CPM_XQTP_TDisconnect;
  uint8_t CPM_XQTP_DestAddr;
  uint8_t CPM_XQTP_LastFrameNoAck;
  uint32_t CPM_XQTP_MNT;
  uint8_t CPM_XQTP_MNTC;
  uint32_t CPM_XQTP_TConf;
  uint32_t CPM_XQTP_T1;
  uint8_t CPM_XQTP_T1Override;
  uint32_t CPM_XQTP_T1Value;
  uint32_t CPM_XQTP_T2;
  uint8_t CPM_XQTP_T2Override;
  uint32_t CPM_XQTP_T2Value;
  uint32_t CPM_XQTP_T3;
  uint8_t CPM_XQTP_T3Override;
  uint32_t CPM_XQTP_T3Value;
  uint32_t CPM_XQTP_T4;
  uint8_t CPM_XQTP_T4Override;
  uint32_t CPM_XQTP_T4Value;
  uint32_t CPM_XQTP_TE;
  uint32_t CPM_XQTP_TAck;
  uint8_t CPM_XQTP_TesterAddr;
  uint32_t CPM_XQTP_TSendCs;
  uint32_t CPM_XQTP_TRespTolerance;
};

// K88: transport set of KWP2000-on-K-line links.
struct comparam_K88 {
  uint8_t CP_5BaudAddressFunc;
  uint8_t CP_5BaudAddressPhys;
  uint8_t CP_5BaudMode;
  uint8_t CP_FillerByte;
  uint8_t CP_FillerByteHandling;
  uint8_t CP_FillerByteLength;
  uint8_t CP_FuncReqTargetAddr;
  uint8_t CP_HeaderFormatKW;
  uint8_t CP_InitializationSettings;
  uint32_t CP_P1Max;
  uint32_t CP_P4Min;
  uint8_t CP_PhysReqTargetAddr;
  uint8_t CP_RequestAddrMode;
  uint8_t CP_TesterSourceAddress;
  uint32_t CP_TIdle;
  uint32_t CP_TInil;
  uint32_t CP_TWup;
  uint32_t CP_W1;
  uint32_t CP_W2;
  uint32_t CP_W3;
  uint32_t CP_ReservedTime44;
  uint32_t CP_W4;
  uint8_t CP_KLineProtocolVariant;
  uint32_t CP_ReservedTime53;
  uint32_t CP_ReservedTime57;
  uint32_t CP_ReservedTime61;
  uint32_t CP_ReservedTime65;
  uint32_t CP_ReservedTime69;
  uint32_t CP_ReservedTime73;
  uint32_t CP_ReservedTime77;
  uint8_t CP_EnableConcatenation;
  uint8_t CP_IsoFuncHeaderByte;
  uint8_t CP_IsoPhysHeaderByte;
  uint8_t CP_ReservedByte84;
  uint8_t CP_ReservedByte85;
  uint8_t CP_ReservedByte86;
  uint8_t CP_AcceptAnySource;
};

// W102: the single block of the KW1281-on-K-line link.
struct comparam_W102 {
  uint32_t CP_P2Max;
  uint32_t CP_P3Min;
  uint8_t CP_ReservedByte8;
  uint8_t CP_ReservedByte9;
  uint8_t CP_TesterPresentExpPosResp[CP_MESSAGE_SIZE];
  uint8_t CP_TesterPresentExpPosRespLength;
  uint8_t CP_TesterPresentHandling;
  uint8_t CP_TesterPresentMessage[CP_MESSAGE_SIZE];
  uint8_t TesterPresentMessageLength;
  uint8_t CP_TesterPresentReqRsp;
  uint32_t CP_TesterPresentTime;
  uint8_t CP_ReservedByte42;
  uint8_t CPM_XQ1281_CollectBlocksOnIdle;
  uint8_t CPM_XQ1281_DisableBlockTitleCheck;
  uint8_t CPM_XQ1281_GenerateHeader;
  uint8_t CPM_XQ1281_MaxNoAck1Ecu;
  uint8_t CPM_XQ1281_MaxNoAck1TG;
  uint32_t CPM_XQ1281_InitBlockTimeout;
  uint8_t CPM_XQ1281_RemoveHeader;
  uint8_t CPM_XQ1281_RepeatLastBlock;
  uint8_t CPM_XQ1281_RespToStopComm;
  uint32_t CPM_XQ1281_SkipAckCompletionTimeout;
  uint8_t CPM_XQ1281_SkipLeadingAckBlocks;
  uint8_t CPM_XQ1281_SyncBlockCounter;
  uint8_t CP_5BaudAddressPhys;
  uint8_t CP_EnableConcatenation;
  uint32_t CP_P1Max;
  uint32_t CP_P4Min;
  uint32_t CP_TIdle;
  uint32_t CP_W1;
  uint32_t CP_W2;
  uint32_t CP_W3;
  uint32_t CP_ReservedTime87;
  uint32_t CP_W4;
  uint8_t CPM_XQ1281_AcceptKwp2000KeyBytes;
  uint32_t CP_P1MaxLowBaud;
  uint8_t CP_ReservedByte100;
  uint8_t CPM_XQTP_ChecksumCheck;
};

// M418: set of the bus-monitor links.
struct comparam_M418 {
  uint32_t CP_MonFlushSize;
  uint32_t CP_MonFlushPeriod;
  uint8_t CP_MonControllerMask;
  uint32_t CP_MonIdMask;
  uint32_t CP_MonIdPattern;
  uint8_t CP_MonIdCount;
  uint32_t CP_MonIdList[CP_MON_ID_LIST_SIZE];
};

// Storage of a link's application set; the link type selects the member
// (link->application->a163.CP_P2Max).
struct comparam_ApplicationLayer {
  union {
    comparam_A163 a163;  // ISO 15765-2, KWP2000 on K-line
    comparam_A101 a101;  // TP2.0, TP1.6
    comparam_R45 r45;    // raw CAN
    comparam_K63 k63;    // KW1281 on TP1.6
    comparam_W102 w102;  // KW1281 on K-line (the same block as the transport set)
    uint8_t bytes[LEN_OF_ISO_15765_3_PARAM_BYTE_SET];
  };
};

// Storage of a link's transport set; the link type selects the member
// (link->transport->i49.CP_BlockSize).
struct comparam_TransportLayer {
  union {
    comparam_I49 i49;    // ISO 15765-2
    comparam_T72 t72;    // TP2.0
    comparam_P89 p89;    // TP1.6
    comparam_K88 k88;    // KWP2000 on K-line
    comparam_R8 r8;      // raw CAN
    comparam_Q82 q82;    // KW1281 on TP1.6
    comparam_W102 w102;  // KW1281 on K-line
    comparam_M418 m418;  // bus monitor
    uint8_t bytes[LEN_OF_MONITOR_PARAM_BYTE_SET];
  };
};

#pragma pack(pop)

static_assert(sizeof(comparam_ChangeSpeed) == 23);
static_assert(sizeof(comparam_A163) == LEN_OF_ISO_15765_3_PARAM_BYTE_SET);
static_assert(sizeof(comparam_A101) == LEN_OF_XQN_KWP2000_PARAM_BYTE_SET);
static_assert(sizeof(comparam_R45) == LEN_OF_ISO_11898_RAW_3_PARAM_BYTE_SET);
static_assert(sizeof(comparam_K63) == LEN_OF_KW1281_TP16_3_PARAM_SET);
static_assert(sizeof(comparam_I49) == LEN_OF_ISO_15765_2_PARAM_BYTE_SET);
static_assert(sizeof(comparam_R8) == LEN_OF_ISO_11898_RAW_2_PARAM_BYTE_SET);
static_assert(sizeof(comparam_T72) == LEN_OF_TP20_PARAM_BYTE_SET);
static_assert(sizeof(comparam_P89) == LEN_OF_TP16_PARAM_STORED);
static_assert(sizeof(comparam_Q82) == LEN_OF_KW1281_TP16_2_PARAM_SET);
static_assert(sizeof(comparam_K88) == LEN_OF_KWP2000_KLINE_PARAM_BYTE_SET);
static_assert(sizeof(comparam_W102) == LEN_OF_MSP_KW1281_PARAM_SET);
static_assert(sizeof(comparam_M418) == LEN_OF_MONITOR_PARAM_BYTE_SET);
static_assert(sizeof(comparam_ApplicationLayer) == LEN_OF_ISO_15765_3_PARAM_BYTE_SET);
static_assert(sizeof(comparam_TransportLayer) == LEN_OF_MONITOR_PARAM_BYTE_SET);
