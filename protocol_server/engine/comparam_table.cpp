// The ComParam set descriptions and the table-driven codec over them.
#include "protocol_server/engine/comparam_table.h"

#include <cstring>

#include "protocol_server/engine/comparam_sets.h"

// A plain field: the stored offset and width come from the record type, so a
// table row and its record cannot drift apart unnoticed (the unit tests check
// that the rows tile both the wire set and the record).
#define FLD(S, m, off, k)                                                                  \
  .name = #m, .wire = off, .stored = static_cast<uint16_t>(offsetof(S, m)),                \
  .width = static_cast<uint8_t>(sizeof(S::m)), .kind = k, .reps = 1, .stride = 0
// A list of `n` elements of `w` bytes, `st` bytes apart, starting at record
// offset `so` and wire offset `off`.
#define LST(nm, off, so, w, k, n, st)                                                     \
  .name = nm, .wire = off, .stored = static_cast<uint16_t>(so), .width = w, .kind = k,     \
  .reps = n, .stride = st

// Takes an array, not a pointer, because sizeof supplies the length. A default may be shorter than
// its field: one byte in a 12-byte message leaves bytes 1 to 11 at the zeros
// comparam_vLoadDefaults wrote first.
#define DEFB(x) .defBytes = x, .defLength = sizeof(x)

// The row count is derived from the array, so rows can be added without touching the set. Both
// lengths are given by hand and must match the rows.
#define SET(var, nm, wl, sl, rows) \
  const comparam_Set var = {nm, wl, sl, rows, sizeof(rows) / sizeof(rows[0])}

namespace {

// A default byte string and the default of its length field are set in separate rows. Change both
// together: this string goes with length 1.
constexpr uint8_t kTesterPresent3E[] = {0x3E};
constexpr uint8_t kExpPos7E[] = {0x7E};
// Goes with a default length of 2 in the A101 set.
constexpr uint8_t kExpNeg7F3E[] = {0x7F, 0x3E};
constexpr uint8_t kBlockTitle09[] = {0x09};
// Fills its 5-byte field completely.
constexpr uint8_t kReservedBytes63[] = {0x01, 0x33, 0x00, 0x01, 0x01};

// Marks the tester-present rows. Passed as skipFlags it leaves them out of a check or decode;
// passed to comparam_bDiffers it compares only them.
constexpr uint8_t TP = CPF_TESTER_PRESENT;
// Upper limit for the length fields of 12-byte strings: 12 is accepted and 13 is refused, so a
// stored length never points past its buffer once the set has passed the check.
constexpr uint16_t kMsg = CP_MESSAGE_SIZE;

using A163 = comparam_A163;
using CS = comparam_ChangeSpeed;
// Record offset of the first timing entry, 113. Entries are 6 bytes apart, so the key of entry 2
// lies at 113 + 2 * 6 = 125.
constexpr size_t kA163Timing = offsetof(A163, CP_EcuTimingTable);
// Record offset of the change-speed group, 138. The client sends the group in another order, so
// wire and stored offsets differ: the control byte is at 159 on the wire and at 138 in the record,
// the rate at 151 and 152.
constexpr size_t kA163Speed = offsetof(A163, CP_ChangeSpeed);

// The numeric offsets are wire positions, and the rows must cover bytes 0 to 162 without gap or
// overlap. Designators have to follow the member order of comparam_Field, as C++20 requires. The
// 4-byte p2 row spans both the p2 and p2Star halves, which are adjacent in the packed entry, and
// its bytes kind keeps them from being converted.
const comparam_Field kA163[] = {
    {FLD(A163, CP_P2Max, 0, CPK_U32), .def = 1000},
    {FLD(A163, CP_P2Min, 4, CPK_U32), .def = 0},
    {FLD(A163, CP_P2Star, 8, CPK_U32), .def = 60000},
    {FLD(A163, CP_P3Func, 12, CPK_U32), .def = 500},
    {FLD(A163, CP_P3Phys, 16, CPK_U32), .def = 500},
    {FLD(A163, CP_P3Min, 20, CPK_U32), .def = 550},
    {FLD(A163, CP_RC21CompletionTimeout, 24, CPK_U32), .def = 1300},
    {FLD(A163, CP_RC21Handling, 28, CPK_U8), .def = 0},
    {FLD(A163, CP_RC21RequestTime, 29, CPK_U32), .def = 100},
    {FLD(A163, CP_RC23CompletionTimeout, 33, CPK_U32), .def = 0},
    {FLD(A163, CP_RC23Handling, 37, CPK_U8), .def = 0},
    {FLD(A163, CP_RC23RequestTime, 38, CPK_U32), .def = 0},
    {FLD(A163, CP_RC78CompletionTimeout, 42, CPK_U32), .def = 250000},
    {FLD(A163, CP_RC78Handling, 46, CPK_U8), .def = 2},
    {FLD(A163, CP_RCByteOffset, 47, CPK_U32), .def = 0xFFFFFFFF},
    {FLD(A163, CP_StartMsgIndEnable, 51, CPK_U8), .def = 0, .paramId = 29},
    {FLD(A163, CP_TesterPresentTime, 52, CPK_U32), .def = 20000, .flags = TP},
    {FLD(A163, CP_TesterPresentHandling, 56, CPK_U8), .def = 1, .flags = TP},
    {FLD(A163, CP_TesterPresentReqRsp, 57, CPK_U8), .def = 1, .flags = TP},
    {FLD(A163, CP_TesterPresentMessage, 58, CPK_BYTES), DEFB(kTesterPresent3E), .flags = TP},
    {FLD(A163, TesterPresentMessageLength, 70, CPK_U8), .def = 1, .flags = TP, .max = kMsg},
    {FLD(A163, CP_TesterPresentAddrMode, 71, CPK_U8), .def = 0, .flags = TP},
    {FLD(A163, CP_TesterPresentSendType, 72, CPK_U8), .def = 0, .flags = TP},
    {FLD(A163, CP_TesterPresentExpPosResp, 73, CPK_BYTES), .flags = TP},
    {FLD(A163, CP_TesterPresentExpPosRespLength, 85, CPK_U8), .def = 0, .flags = TP, .max = kMsg},
    {FLD(A163, CP_TesterPresentExpNegResp, 86, CPK_BYTES), .flags = TP},
    {FLD(A163, CP_TesterPresentExpNegRespLength, 98, CPK_U8), .def = 0, .flags = TP, .max = kMsg},
    {FLD(A163, CP_CyclicRespTimeout, 99, CPK_U32), .def = 0},
    {FLD(A163, CP_EcuTimingEnable, 103, CPK_U8), .def = 0},
    {FLD(A163, CP_EcuTimingOffset, 104, CPK_U32), .def = 1000},
    {FLD(A163, CP_TransmitIndEnable, 108, CPK_U8), .def = 0, .paramId = 40},
    {FLD(A163, CP_RepeatReqCountApp, 109, CPK_U32), .def = 0},
    // Timing table: the key is converted, the P2 and P2* halves stay big-endian.
    {LST("CP_EcuTimingTable.key", 113, kA163Timing + offsetof(comparam_EcuTimingEntry, key), 2,
         CPK_U16, CP_ECU_TIMING_TABLE_SIZE, sizeof(comparam_EcuTimingEntry)),
     .flags = CPF_LIST_ENTRY},
    {LST("CP_EcuTimingTable.p2", 115, kA163Timing + offsetof(comparam_EcuTimingEntry, p2), 4,
         CPK_BYTES, CP_ECU_TIMING_TABLE_SIZE, sizeof(comparam_EcuTimingEntry)),
     .flags = CPF_LIST_ENTRY},
    {FLD(A163, CP_EcuTimingTableCount, 137, CPK_U8), .def = 0, .flags = CPF_LIST_COUNT,
     .max = CP_ECU_TIMING_TABLE_SIZE},
    {LST("CP_ChangeSpeedMessage", 138, kA163Speed + offsetof(CS, CP_ChangeSpeedMessage), kMsg,
         CPK_BYTES, 1, 0)},
    {LST("CP_ChangeSpeedMessageLength", 150, kA163Speed + offsetof(CS, CP_ChangeSpeedMessageLength),
         1, CPK_U8, 1, 0),
     .max = kMsg},
    {LST("CP_ChangeSpeedRate", 151, kA163Speed + offsetof(CS, CP_ChangeSpeedRate), 4, CPK_U32, 1, 0)},
    {LST("CP_ChangeSpeedTxDelay", 155, kA163Speed + offsetof(CS, CP_ChangeSpeedTxDelay), 4, CPK_U32,
         1, 0)},
    {LST("CP_ChangeSpeedCtrl", 159, kA163Speed + offsetof(CS, CP_ChangeSpeedCtrl), 1, CPK_U8, 1, 0)},
    {LST("CP_ChangeSpeedOption", 160, kA163Speed + offsetof(CS, CP_ChangeSpeedOption), 1, CPK_U8, 1,
         0)},
    {FLD(A163, CP_ReservedByte161, 161, CPK_U8), .def = 0},
    {FLD(A163, CP_TesterPresentGrouping, 162, CPK_U8), .def = 0},
};

using A101 = comparam_A101;
// Wire and stored offsets are equal throughout. The expected responses have defaults here, so
// their length rows carry 1 and 2 to match the byte strings.
const comparam_Field kA101[] = {
    {FLD(A101, CP_P2Max, 0, CPK_U32), .def = 1000},
    {FLD(A101, CP_P2Min, 4, CPK_U32), .def = 0},
    {FLD(A101, CP_P2Star, 8, CPK_U32), .def = 60000},
    {FLD(A101, CP_P3Min, 12, CPK_U32), .def = 550},
    {FLD(A101, CP_RC21CompletionTimeout, 16, CPK_U32), .def = 1300},
    {FLD(A101, CP_RC21Handling, 20, CPK_U8), .def = 0},
    {FLD(A101, CP_RC21RequestTime, 21, CPK_U32), .def = 100},
    {FLD(A101, CP_RC23CompletionTimeout, 25, CPK_U32), .def = 0},
    {FLD(A101, CP_RC23Handling, 29, CPK_U8), .def = 0},
    {FLD(A101, CP_RC23RequestTime, 30, CPK_U32), .def = 0},
    {FLD(A101, CP_RC78CompletionTimeout, 34, CPK_U32), .def = 250000},
    {FLD(A101, CP_RC78Handling, 38, CPK_U8), .def = 2},
    {FLD(A101, CP_RCByteOffset, 39, CPK_U32), .def = 0xFFFFFFFF},
    {FLD(A101, CP_StartMsgIndEnable, 43, CPK_U8), .def = 0},
    {FLD(A101, CP_CyclicRespTimeout, 44, CPK_U32), .def = 0},
    {FLD(A101, CP_RepeatReqCountApp, 48, CPK_U32), .def = 0},
    {FLD(A101, CP_TesterPresentTime, 52, CPK_U32), .def = 30000, .flags = TP},
    {FLD(A101, CP_TesterPresentHandling, 56, CPK_U8), .def = 1, .flags = TP},
    {FLD(A101, CP_TesterPresentReqRsp, 57, CPK_U8), .def = 1, .flags = TP},
    {FLD(A101, CP_TesterPresentMessage, 58, CPK_BYTES), DEFB(kTesterPresent3E), .flags = TP},
    {FLD(A101, TesterPresentMessageLength, 70, CPK_U8), .def = 1, .flags = TP, .max = kMsg},
    {FLD(A101, CP_TesterPresentAddrMode, 71, CPK_U8), .def = 0, .flags = TP},
    {FLD(A101, CP_TesterPresentSendType, 72, CPK_U8), .def = 1, .flags = TP},
    {FLD(A101, CP_TesterPresentExpPosResp, 73, CPK_BYTES), DEFB(kExpPos7E), .flags = TP},
    {FLD(A101, CP_TesterPresentExpPosRespLength, 85, CPK_U8), .def = 1, .flags = TP, .max = kMsg},
    {FLD(A101, CP_TesterPresentExpNegResp, 86, CPK_BYTES), DEFB(kExpNeg7F3E), .flags = TP},
    {FLD(A101, CP_TesterPresentExpNegRespLength, 98, CPK_U8), .def = 2, .flags = TP, .max = kMsg},
    {FLD(A101, CP_ReportNegResp, 99, CPK_U8), .def = 0},
    {FLD(A101, CP_TransmitIndEnable, 100, CPK_U8), .def = 0},
};

using R45 = comparam_R45;
// Evaluates to 22, where the group also starts on the wire, but the order inside differs: the
// message is at 22 on the wire and at 23 in the record, behind the control byte.
constexpr size_t kR45Speed = offsetof(R45, CP_ChangeSpeed);
// The change-speed rows end the set: control byte at 43 and option byte at 44 on the wire, against
// 22 and 40 in the record. Swapping two offsets of equal width would still compile.
const comparam_Field kR45[] = {
    {FLD(R45, CP_CyclicRespTimeout, 0, CPK_U32), .def = 0},
    {FLD(R45, CP_P2Max, 4, CPK_U32), .def = 500},
    {FLD(R45, CP_P3Phys, 8, CPK_U32), .def = 0},
    {FLD(R45, CP_P3Func, 12, CPK_U32), .def = 0},
    {FLD(R45, CP_ReservedByte16, 16, CPK_U8), .def = 0},
    {FLD(R45, CP_RepeatReqCountApp, 17, CPK_U32), .def = 0},
    {FLD(R45, CP_RawSequenceMode, 21, CPK_U8), .def = 0},
    {LST("CP_ChangeSpeedMessage", 22, kR45Speed + offsetof(CS, CP_ChangeSpeedMessage), kMsg,
         CPK_BYTES, 1, 0)},
    {LST("CP_ChangeSpeedMessageLength", 34, kR45Speed + offsetof(CS, CP_ChangeSpeedMessageLength), 1,
         CPK_U8, 1, 0),
     .max = kMsg},
    {LST("CP_ChangeSpeedRate", 35, kR45Speed + offsetof(CS, CP_ChangeSpeedRate), 4, CPK_U32, 1, 0)},
    {LST("CP_ChangeSpeedTxDelay", 39, kR45Speed + offsetof(CS, CP_ChangeSpeedTxDelay), 4, CPK_U32, 1,
         0)},
    {LST("CP_ChangeSpeedCtrl", 43, kR45Speed + offsetof(CS, CP_ChangeSpeedCtrl), 1, CPK_U8, 1, 0)},
    {LST("CP_ChangeSpeedOption", 44, kR45Speed + offsetof(CS, CP_ChangeSpeedOption), 1, CPK_U8, 1, 0)},
};

// K63 has no built-in defaults: its record starts as zeros.
using K63 = comparam_K63;
// Because the two length rows lack the tester-present flag, a check that skips that group still
// refuses a length above 12. From byte 1 on the 32-bit fields are unaligned, which the codec
// handles by copying bytes.
const comparam_Field kK63[] = {
    {FLD(K63, CP_ReservedByte0, 0, CPK_U8)},
    {FLD(K63, CP_P2Max, 1, CPK_U32)},
    {FLD(K63, CP_P3Min, 5, CPK_U32)},
    {FLD(K63, CP_RepeatReqCountApp, 9, CPK_U32)},
    {FLD(K63, CP_ReservedByte13, 13, CPK_U8)},
    {FLD(K63, CP_ReportNegResp, 14, CPK_U8)},
    {FLD(K63, CP_TesterPresentExpPosResp, 15, CPK_BYTES), .flags = TP},
    // The two lengths are always copied but do not count as a change.
    {FLD(K63, CP_TesterPresentExpPosRespLength, 27, CPK_U8), .max = kMsg},
    {FLD(K63, CP_TesterPresentHandling, 28, CPK_U8), .flags = TP},
    {FLD(K63, CP_TesterPresentMessage, 29, CPK_BYTES), .flags = TP},
    {FLD(K63, TesterPresentMessageLength, 41, CPK_U8), .max = kMsg},
    {FLD(K63, CP_TesterPresentAddrMode, 42, CPK_U8), .flags = TP},
    {FLD(K63, CP_TesterPresentSendType, 43, CPK_U8), .flags = TP},
    {FLD(K63, CP_TesterPresentReqRsp, 44, CPK_U8), .flags = TP},
    {FLD(K63, CP_TesterPresentTime, 45, CPK_U32), .flags = TP},
    {FLD(K63, CP_TransmitIndEnable, 49, CPK_U8)},
    {FLD(K63, CPM_XQ1281_CollectBlocksOnIdle, 50, CPK_U8)},
    {FLD(K63, CPM_XQ1281_DisableBlockTitleCheck, 51, CPK_U8)},
    {FLD(K63, CPM_XQ1281_GenerateHeader, 52, CPK_U8)},
    {FLD(K63, CPM_XQ1281_MaxNoAck1Ecu, 53, CPK_U8)},
    {FLD(K63, CPM_XQ1281_MaxNoAck1TG, 54, CPK_U8)},
    {FLD(K63, CPM_XQ1281_RemoveHeader, 55, CPK_U8)},
    {FLD(K63, CPM_XQ1281_RepeatLastBlock, 56, CPK_U8)},
    {FLD(K63, CPM_XQ1281_RespToStopComm, 57, CPK_U8)},
    {FLD(K63, CPM_XQ1281_SkipAckCompletionTimeout, 58, CPK_U32)},
    {FLD(K63, CPM_XQ1281_SkipLeadingAckBlocks, 62, CPK_U8)},
};

using I49 = comparam_I49;
// The paramId values make these rows reachable through comparam_FindParam and must stay unique
// within the set, because the search returns the first match. No row has a limit or a nonzero
// rule, so comparam_bCheck accepts any content of this set.
const comparam_Field kI49[] = {
    {FLD(I49, CP_RequestAddrMode, 0, CPK_U8), .def = 1, .paramId = 105},
    {FLD(I49, CP_BlockSize, 1, CPK_U8), .def = 15, .paramId = 47},
    {FLD(I49, CP_BlockSizeOverride, 2, CPK_U16), .def = 0xFFFF, .paramId = 48},
    {FLD(I49, CP_As, 4, CPK_U32), .def = 10000, .paramId = 46},
    {FLD(I49, CP_Ar, 8, CPK_U32), .def = 10000, .paramId = 45},
    {FLD(I49, CP_Bs, 12, CPK_U32), .def = 10000, .paramId = 50},
    {FLD(I49, CP_Br, 16, CPK_U32), .def = 100, .paramId = 49},
    {FLD(I49, CP_Cs, 20, CPK_U32), .def = 100, .paramId = 69},
    {FLD(I49, CP_Cr, 24, CPK_U32), .def = 10000, .paramId = 68},
    {FLD(I49, CP_StMin, 28, CPK_U16), .def = 100, .paramId = 106},
    {FLD(I49, CP_StMinOverride, 30, CPK_U32), .def = 0xFFFFFFFF, .paramId = 107},
    {FLD(I49, CP_CanFuncReqId, 34, CPK_U32), .def = 0x7DF, .paramId = 57},
    {FLD(I49, CP_CanFillerByteHandling, 38, CPK_U8), .def = 1, .paramId = 53},
    {FLD(I49, CP_CanFillerByte, 39, CPK_U8), .def = 0xAA, .paramId = 52},
    {FLD(I49, CP_CanFuncReqExtAddr, 40, CPK_U8), .def = 0, .paramId = 55},
    {FLD(I49, CP_CanFuncReqFormat, 41, CPK_U8), .def = 5, .paramId = 56},
    {FLD(I49, CP_ReservedByte42, 42, CPK_U8), .def = 0, .paramId = 51},
    {FLD(I49, CP_MaxWaitFrames, 43, CPK_U16), .def = 255, .paramId = 58},
    {FLD(I49, CP_SendMarkedFrame, 45, CPK_U8), .def = 0, .paramId = 104},
    {FLD(I49, CP_FirstConsecutiveSn, 46, CPK_U8), .def = 1, .paramId = 54},
    {FLD(I49, CP_CanFdLengthCode, 47, CPK_U8), .def = 0, .paramId = 222},
    {FLD(I49, CP_EscapeSequenceEnable, 48, CPK_U8), .def = 0, .paramId = 223},
};

using R8 = comparam_R8;
// Shares ids with I49 for the same parameters at other places: id 52 is wire byte 4 here and 39
// there. The filler byte and its handling are also in the opposite order. CP_CanFdLengthCode has
// no id in this set and can be found only by name.
const comparam_Field kR8[] = {
    {FLD(R8, CP_As, 0, CPK_U32), .def = 10000, .paramId = 46},
    {FLD(R8, CP_CanFillerByte, 4, CPK_U8), .def = 0, .paramId = 52},
    {FLD(R8, CP_CanFillerByteHandling, 5, CPK_U8), .def = 0, .paramId = 53},
    {FLD(R8, CP_SendMarkedFrame, 6, CPK_U8), .def = 0, .paramId = 104},
    {FLD(R8, CP_CanFdLengthCode, 7, CPK_U8), .def = 0},
};

using T72 = comparam_T72;
// MNCT, MNT and MNTB are 16 bits wide here, while MNT is 32 bits in the P89 and Q82 sets, so rows
// cannot be copied between these tables without changing kind and offsets.
const comparam_Field kT72[] = {
    {FLD(T72, CPM_XQTP_CollectMessages, 0, CPK_U8), .def = 1},
    {FLD(T72, CPM_XQTP_ApplicationType, 1, CPK_U8), .def = 1},
    {FLD(T72, CPM_XQTP_BlockSize, 2, CPK_U8), .def = 15},
    {FLD(T72, CPM_XQTP_ConnectionTestMode, 3, CPK_U8), .def = 1},
    {FLD(T72, CPM_XQTP_DestAddr, 4, CPK_U8), .def = 1},
    {FLD(T72, CPM_XQTP_LastFrameNoAck, 5, CPK_U8), .def = 0},
    {FLD(T72, CPM_XQTP_MNCT, 6, CPK_U16), .def = 5},
    {FLD(T72, CPM_XQTP_MNT, 8, CPK_U16), .def = 2},
    {FLD(T72, CPM_XQTP_MNTB, 10, CPK_U16), .def = 5},
    {FLD(T72, CPM_XQTP_MNTC, 12, CPK_U8), .def = 10},
    {FLD(T72, CPM_XQTP_TCT, 13, CPK_U32), .def = 10000},
    {FLD(T72, CPM_XQTP_TWait, 17, CPK_U32), .def = 1000},
    {FLD(T72, CPM_XQTP_T1, 21, CPK_U32), .def = 1000},
    {FLD(T72, CPM_XQTP_T3, 25, CPK_U32), .def = 50},
    {FLD(T72, CPM_XQTP_TSetup, 29, CPK_U32), .def = 500},
    {FLD(T72, CPM_XQTP_TE, 33, CPK_U32), .def = 500},
    {FLD(T72, CPM_XQTP_TesterAddr, 37, CPK_U8), .def = 0},
    {FLD(T72, CPM_XQTP_TDisconnect, 38, CPK_U32), .def = 500},
    {FLD(T72, CPM_XQTP_BlockSizeOverride, 42, CPK_U8), .def = 0},
    {FLD(T72, CPM_XQTP_BlockSizeValue, 43, CPK_U8), .def = 15},
    {FLD(T72, CPM_XQTP_T1Override, 44, CPK_U8), .def = 0},
    {FLD(T72, CPM_XQTP_T1Value, 45, CPK_U32), .def = 500},
    {FLD(T72, CPM_XQTP_T3Override, 49, CPK_U8), .def = 0},
    {FLD(T72, CPM_XQTP_T3Value, 50, CPK_U32), .def = 50},
    {FLD(T72, CPM_XQTP_TWaitEcuDc, 54, CPK_U32), .def = 500},
    {FLD(T72, CPM_XQTP_InfoReceive, 58, CPK_U8), .def = 0},
    {FLD(T72, CPM_XQTP_InfoTransmit, 59, CPK_U8), .def = 1},
    {FLD(T72, CPM_XQTP_TConf, 60, CPK_U32), .def = 1000},
    {FLD(T72, CPM_XQTP_TAck, 64, CPK_U32), .def = 0},
    {FLD(T72, CPM_XQTP_TSendCs, 68, CPK_U32), .def = 0},
};

using P89 = comparam_P89;
// The last row exists only in the record, at offset 89, and its wire offset 0 is a filler. Without
// CPF_STORED_ONLY, encoding would overwrite CPM_XQTP_T1 at wire bytes 0 to 3. Decoding skips the
// row too, so its value 6 comes from comparam_vLoadDefaults alone, which must have run on the
// record.
const comparam_Field kP89[] = {
    {FLD(P89, CPM_XQTP_T1, 0, CPK_U32), .def = 10000},
    {FLD(P89, CPM_XQTP_T3, 4, CPK_U32), .def = 50},
    {FLD(P89, CPM_XQTP_T2, 8, CPK_U32), .def = 500},
    {FLD(P89, CPM_XQTP_T4, 12, CPK_U32), .def = 10000},
    {FLD(P89, CPM_XQTP_TSetup, 16, CPK_U32), .def = 500},
    {FLD(P89, CPM_XQTP_TE, 20, CPK_U32), .def = 500},
    {FLD(P89, CPM_XQTP_BlockSize, 24, CPK_U8), .def = 15},
    {FLD(P89, CPM_XQTP_MNTC, 25, CPK_U8), .def = 2},
    {FLD(P89, CPM_XQTP_MNT, 26, CPK_U32), .def = 2},
    {FLD(P89, CPM_XQTP_5BaudAddress, 30, CPK_U8), .def = 1},
    {FLD(P89, CP_EnableConcatenation, 31, CPK_U8), .def = 1},
    {FLD(P89, CP_HeaderFormatKW, 32, CPK_U8), .def = 0},
    {FLD(P89, CP_ReservedByte33, 33, CPK_U8), .def = 0x80},
    {FLD(P89, CP_PhysReqTargetAddr, 34, CPK_U8), .def = 0x10},
    {FLD(P89, CP_TesterSourceAddress, 35, CPK_U8), .def = 0xF1},
    {FLD(P89, CPM_XQTP_BusTypeClass, 36, CPK_U8), .def = 1},
    {FLD(P89, CPM_XQTP_ChecksumCheck, 37, CPK_U8), .def = 1},
    {FLD(P89, CPM_XQTP_DestAddr, 38, CPK_U8), .def = 1},
    {FLD(P89, CPM_XQTP_TesterAddr, 39, CPK_U8), .def = 0},
    {FLD(P89, CPM_XQTP_LastFrameNoAck, 40, CPK_U8), .def = 1},
    {FLD(P89, CPM_XQTP_BlockSizeOverride, 41, CPK_U8), .def = 0},
    {FLD(P89, CPM_XQTP_BlockSizeValue, 42, CPK_U8), .def = 15},
    {FLD(P89, CPM_XQTP_T1Override, 43, CPK_U8), .def = 0},
    {FLD(P89, CPM_XQTP_T1Value, 44, CPK_U32), .def = 100000},
    {FLD(P89, CPM_XQTP_T2Override, 48, CPK_U8), .def = 0},
    {FLD(P89, CPM_XQTP_T2Value, 49, CPK_U32), .def = 500},
    {FLD(P89, CPM_XQTP_T3Override, 53, CPK_U8), .def = 0},
    {FLD(P89, CPM_XQTP_T3Value, 54, CPK_U32), .def = 50},
    {FLD(P89, CPM_XQTP_T4Override, 58, CPK_U8), .def = 0},
    {FLD(P89, CPM_XQTP_T4Value, 59, CPK_U32), .def = 10000},
    {FLD(P89, CP_ReservedBytes63, 63, CPK_BYTES), DEFB(kReservedBytes63)},
    {FLD(P89, CP_ReservedTime68, 68, CPK_U32), .def = 500},
    {FLD(P89, CPM_XQTP_TWaitEcuDc, 72, CPK_U32), .def = 500},
    {FLD(P89, CP_ReservedByte76, 76, CPK_U8), .def = 0},
    {FLD(P89, CPM_XQTP_TConf, 77, CPK_U32), .def = 1000},
    {FLD(P89, CPM_XQTP_TAck, 81, CPK_U32), .def = 0},
    {FLD(P89, CPM_XQTP_TSendCs, 85, CPK_U32), .def = 0},
    {FLD(P89, CPM_XQTP_NrcPosition, 0, CPK_U32), .def = 6, .flags = CPF_STORED_ONLY},
};

using Q82 = comparam_Q82;
// Wire and record agree byte for byte; the last row starts at 78 and ends the set at 82. Inserting
// a field shifts the wire offset of each later row, while the stored offsets follow from the
// struct.
const comparam_Field kQ82[] = {
    {FLD(Q82, CP_5BaudAddressPhys, 0, CPK_U8), .def = 1},
    {FLD(Q82, CP_5BaudMode, 1, CPK_U8), .def = 1},
    {FLD(Q82, CP_EnableConcatenation, 2, CPK_U8), .def = 1},
    {FLD(Q82, CP_InitializationSettings, 3, CPK_U8), .def = 1},
    {FLD(Q82, CPM_XQTP_5BaudAddressParity, 4, CPK_U8), .def = 1},
    {FLD(Q82, CPM_XQTP_BlockSize, 5, CPK_U8), .def = 15},
    {FLD(Q82, CPM_XQTP_BlockSizeOverride, 6, CPK_U8), .def = 0},
    {FLD(Q82, CPM_XQTP_BlockSizeValue, 7, CPK_U8), .def = 15},
    {FLD(Q82, CPM_XQTP_BusTypeClass, 8, CPK_U8), .def = 1},
    {FLD(Q82, CP_ReservedByte9, 9, CPK_U8), .def = 1},
    {FLD(Q82, CPM_XQTP_TWaitEndComm, 10, CPK_U32), .def = 50000},
    {FLD(Q82, CPM_XQTP_TDisconnect, 14, CPK_U32), .def = 50000},
    {FLD(Q82, CPM_XQTP_DestAddr, 18, CPK_U8), .def = 1},
    {FLD(Q82, CPM_XQTP_LastFrameNoAck, 19, CPK_U8), .def = 0},
    {FLD(Q82, CPM_XQTP_MNT, 20, CPK_U32), .def = 2},
    {FLD(Q82, CPM_XQTP_MNTC, 24, CPK_U8), .def = 2},
    {FLD(Q82, CPM_XQTP_TConf, 25, CPK_U32), .def = 100000},
    {FLD(Q82, CPM_XQTP_T1, 29, CPK_U32), .def = 1000000},
    {FLD(Q82, CPM_XQTP_T1Override, 33, CPK_U8), .def = 0},
    {FLD(Q82, CPM_XQTP_T1Value, 34, CPK_U32), .def = 1000000},
    {FLD(Q82, CPM_XQTP_T2, 38, CPK_U32), .def = 50000},
    {FLD(Q82, CPM_XQTP_T2Override, 42, CPK_U8), .def = 0},
    {FLD(Q82, CPM_XQTP_T2Value, 43, CPK_U32), .def = 50000},
    {FLD(Q82, CPM_XQTP_T3, 47, CPK_U32), .def = 5000},
    {FLD(Q82, CPM_XQTP_T3Override, 51, CPK_U8), .def = 0},
    {FLD(Q82, CPM_XQTP_T3Value, 52, CPK_U32), .def = 5000},
    {FLD(Q82, CPM_XQTP_T4, 56, CPK_U32), .def = 1000000},
    {FLD(Q82, CPM_XQTP_T4Override, 60, CPK_U8), .def = 0},
    {FLD(Q82, CPM_XQTP_T4Value, 61, CPK_U32), .def = 1000000},
    {FLD(Q82, CPM_XQTP_TE, 65, CPK_U32), .def = 50000},
    {FLD(Q82, CPM_XQTP_TAck, 69, CPK_U32), .def = 0},
    {FLD(Q82, CPM_XQTP_TesterAddr, 73, CPK_U8), .def = 0},
    {FLD(Q82, CPM_XQTP_TSendCs, 74, CPK_U32), .def = 0},
    {FLD(Q82, CPM_XQTP_TRespTolerance, 78, CPK_U32), .def = 50000},
};

using K88 = comparam_K88;
// Reserved fields need rows as well: comparam_vEncode starts from zeros, so a field without a row
// would be read back as 0 whatever the client had sent.
const comparam_Field kK88[] = {
    {FLD(K88, CP_5BaudAddressFunc, 0, CPK_U8), .def = 0x33},
    {FLD(K88, CP_5BaudAddressPhys, 1, CPK_U8), .def = 1},
    {FLD(K88, CP_5BaudMode, 2, CPK_U8), .def = 0},
    {FLD(K88, CP_FillerByte, 3, CPK_U8), .def = 0},
    {FLD(K88, CP_FillerByteHandling, 4, CPK_U8), .def = 0},
    {FLD(K88, CP_FillerByteLength, 5, CPK_U8), .def = 0},
    {FLD(K88, CP_FuncReqTargetAddr, 6, CPK_U8), .def = 0x33},
    {FLD(K88, CP_HeaderFormatKW, 7, CPK_U8), .def = 0},
    {FLD(K88, CP_InitializationSettings, 8, CPK_U8), .def = 2},
    {FLD(K88, CP_P1Max, 9, CPK_U32), .def = 200},
    {FLD(K88, CP_P4Min, 13, CPK_U32), .def = 50},
    {FLD(K88, CP_PhysReqTargetAddr, 17, CPK_U8), .def = 0x10},
    {FLD(K88, CP_RequestAddrMode, 18, CPK_U8), .def = 1},
    {FLD(K88, CP_TesterSourceAddress, 19, CPK_U8), .def = 0xF1},
    {FLD(K88, CP_TIdle, 20, CPK_U32), .def = 3000},
    {FLD(K88, CP_TInil, 24, CPK_U32), .def = 250},
    {FLD(K88, CP_TWup, 28, CPK_U32), .def = 500},
    {FLD(K88, CP_W1, 32, CPK_U32), .def = 3000},
    {FLD(K88, CP_W2, 36, CPK_U32), .def = 200},
    {FLD(K88, CP_W3, 40, CPK_U32), .def = 200},
    {FLD(K88, CP_ReservedTime44, 44, CPK_U32), .def = 500},
    {FLD(K88, CP_W4, 48, CPK_U32), .def = 250},
    {FLD(K88, CP_KLineProtocolVariant, 52, CPK_U8), .def = 0},
    {FLD(K88, CP_ReservedTime53, 53, CPK_U32), .def = 0},
    {FLD(K88, CP_ReservedTime57, 57, CPK_U32), .def = 0},
    {FLD(K88, CP_ReservedTime61, 61, CPK_U32), .def = 0},
    {FLD(K88, CP_ReservedTime65, 65, CPK_U32), .def = 200},
    {FLD(K88, CP_ReservedTime69, 69, CPK_U32), .def = 600},
    {FLD(K88, CP_ReservedTime73, 73, CPK_U32), .def = 50},
    {FLD(K88, CP_ReservedTime77, 77, CPK_U32), .def = 0},
    {FLD(K88, CP_EnableConcatenation, 81, CPK_U8), .def = 0},
    {FLD(K88, CP_IsoFuncHeaderByte, 82, CPK_U8), .def = 0xC0},
    {FLD(K88, CP_IsoPhysHeaderByte, 83, CPK_U8), .def = 0x80},
    {FLD(K88, CP_ReservedByte84, 84, CPK_U8), .def = 0},
    {FLD(K88, CP_ReservedByte85, 85, CPK_U8), .def = 0},
    {FLD(K88, CP_ReservedByte86, 86, CPK_U8), .def = 1},
    {FLD(K88, CP_AcceptAnySource, 87, CPK_U8), .def = 0},
};

using W102 = comparam_W102;
// The tester-present rows carry no flag in this set. Skipping by CPF_TESTER_PRESENT therefore
// leaves nothing out, and comparam_bDiffers with that flag reports no difference.
const comparam_Field kW102[] = {
    {FLD(W102, CP_P2Max, 0, CPK_U32), .def = 11000},
    {FLD(W102, CP_P3Min, 4, CPK_U32), .def = 550},
    {FLD(W102, CP_ReservedByte8, 8, CPK_U8), .def = 0},
    {FLD(W102, CP_ReservedByte9, 9, CPK_U8), .def = 0},
    {FLD(W102, CP_TesterPresentExpPosResp, 10, CPK_BYTES), DEFB(kBlockTitle09)},
    {FLD(W102, CP_TesterPresentExpPosRespLength, 22, CPK_U8), .def = 1, .max = kMsg},
    {FLD(W102, CP_TesterPresentHandling, 23, CPK_U8), .def = 1},
    {FLD(W102, CP_TesterPresentMessage, 24, CPK_BYTES), DEFB(kBlockTitle09)},
    {FLD(W102, TesterPresentMessageLength, 36, CPK_U8), .def = 1, .max = kMsg},
    {FLD(W102, CP_TesterPresentReqRsp, 37, CPK_U8), .def = 1},
    {FLD(W102, CP_TesterPresentTime, 38, CPK_U32), .def = 10000},
    {FLD(W102, CP_ReservedByte42, 42, CPK_U8), .def = 0},
    {FLD(W102, CPM_XQ1281_CollectBlocksOnIdle, 43, CPK_U8), .def = 0},
    {FLD(W102, CPM_XQ1281_DisableBlockTitleCheck, 44, CPK_U8), .def = 0},
    {FLD(W102, CPM_XQ1281_GenerateHeader, 45, CPK_U8), .def = 1},
    {FLD(W102, CPM_XQ1281_MaxNoAck1Ecu, 46, CPK_U8), .def = 5},
    {FLD(W102, CPM_XQ1281_MaxNoAck1TG, 47, CPK_U8), .def = 2},
    {FLD(W102, CPM_XQ1281_InitBlockTimeout, 48, CPK_U32), .def = 230000},
    {FLD(W102, CPM_XQ1281_RemoveHeader, 52, CPK_U8), .def = 1},
    {FLD(W102, CPM_XQ1281_RepeatLastBlock, 53, CPK_U8), .def = 0},
    {FLD(W102, CPM_XQ1281_RespToStopComm, 54, CPK_U8), .def = 0},
    {FLD(W102, CPM_XQ1281_SkipAckCompletionTimeout, 55, CPK_U32), .def = 100000},
    {FLD(W102, CPM_XQ1281_SkipLeadingAckBlocks, 59, CPK_U8), .def = 0},
    {FLD(W102, CPM_XQ1281_SyncBlockCounter, 60, CPK_U8), .def = 1},
    {FLD(W102, CP_5BaudAddressPhys, 61, CPK_U8), .def = 1},
    {FLD(W102, CP_EnableConcatenation, 62, CPK_U8), .def = 1},
    {FLD(W102, CP_P1Max, 63, CPK_U32), .def = 700},
    {FLD(W102, CP_P4Min, 67, CPK_U32), .def = 10},
    {FLD(W102, CP_TIdle, 71, CPK_U32), .def = 4000},
    {FLD(W102, CP_W1, 75, CPK_U32), .def = 3000},
    {FLD(W102, CP_W2, 79, CPK_U32), .def = 250},
    {FLD(W102, CP_W3, 83, CPK_U32), .def = 200},
    {FLD(W102, CP_ReservedTime87, 87, CPK_U32), .def = 500},
    {FLD(W102, CP_W4, 91, CPK_U32), .def = 300},
    {FLD(W102, CPM_XQ1281_AcceptKwp2000KeyBytes, 95, CPK_U8), .def = 0},
    {FLD(W102, CP_P1MaxLowBaud, 96, CPK_U32), .def = 2300},
    {FLD(W102, CP_ReservedByte100, 100, CPK_U8), .def = 1},
    {FLD(W102, CPM_XQTP_ChecksumCheck, 101, CPK_U8), .def = 1},
};

using M418 = comparam_M418;
// The id list takes bytes 18 to 417, 100 entries of 4 bytes. A count of 3 makes only bytes 18 to
// 29 meaningful; a count of 101 is refused by the check.
const comparam_Field kM418[] = {
    {FLD(M418, CP_MonFlushSize, 0, CPK_U32), .def = 512, .paramId = 163},
    {FLD(M418, CP_MonFlushPeriod, 4, CPK_U32), .def = 1000, .paramId = 164},
    {FLD(M418, CP_MonControllerMask, 8, CPK_U8), .def = 0, .paramId = 165},
    {FLD(M418, CP_MonIdMask, 9, CPK_U32), .def = 0, .paramId = 167},
    {FLD(M418, CP_MonIdPattern, 13, CPK_U32), .def = 0},
    {FLD(M418, CP_MonIdCount, 17, CPK_U8), .def = 0, .paramId = 166, .flags = CPF_LIST_COUNT,
     .max = CP_MON_ID_LIST_SIZE},
    {LST("CP_MonIdList", 18, offsetof(M418, CP_MonIdList), 4, CPK_U32, CP_MON_ID_LIST_SIZE, 4),
     .flags = CPF_LIST_ENTRY},
};

// The CAN physical-layer set is the wire form of the controller layer's bus
// parameter record, field for field; its stored form has the same layout.
const comparam_Field kCanPhys[] = {
    {LST("flags", 0, 0, 1, CPK_U8, 1, 0)},
    {LST("baudrate", 1, 1, 4, CPK_U32, 1, 0), .def = 500000},
    {LST("samplePoint", 5, 5, 2, CPK_U16, 1, 0), .def = 80},
    {LST("syncJumpWidth", 7, 7, 2, CPK_U16, 1, 0), .def = 15},
    {LST("option1", 9, 9, 1, CPK_U8, 1, 0)},
    {LST("option2", 10, 10, 1, CPK_U8, 1, 0)},
    {LST("candidateCount", 11, 11, 1, CPK_U8, 1, 0), .flags = CPF_LIST_COUNT,
     .max = CP_CAN_BAUD_CANDIDATES},
    {LST("candidates", 12, 12, 4, CPK_U32, CP_CAN_BAUD_CANDIDATES, 4),
     .flags = CPF_LIST_ENTRY | CPF_NONZERO},
    {LST("dataBaudrate", 60, 60, 4, CPK_U32, 1, 0)},
    {LST("dataSamplePoint", 64, 64, 2, CPK_U16, 1, 0), .def = 80},
    {LST("dataSyncJumpWidth", 66, 66, 2, CPK_U16, 1, 0), .def = 15},
};

// The K-line physical-layer set: baud rate, parity, line initialisation,
// pull-up.
const comparam_Field kKLinePhys[] = {
    {LST("Baudrate", 0, 0, 4, CPK_U32, 1, 0), .flags = CPF_NONZERO},
    {LST("Parity", 4, 4, 1, CPK_U8, 1, 0)},
    {LST("CP_K_L_LineInit", 5, 5, 1, CPK_U8, 1, 0)},
    {LST("CP_K_LinePullup", 6, 6, 1, CPK_U8, 1, 0)},
};

// Elements of a field, in wire and stored positions.
struct Element {
  const uint8_t* wire;
  uint8_t* stored;
};

// Returns the count as the client sent it, which can exceed the list; elementsToConvert limits it.
// The first flagged row wins, so a set can have only one counted list. Sets without one give 0.
uint32_t listCount(const comparam_Set& set, const uint8_t* wire) {
  for (size_t i = 0; i < set.fieldCount; ++i) {
    const comparam_Field& f = set.fields[i];
    if (f.flags & CPF_LIST_COUNT) return comparam_ulGetBE(wire + f.wire, f.width);
  }
  return 0;
}

// Byte strings have no numeric value, and at 12 bytes they would not fit the result.
uint32_t wireValue(const comparam_Field& f, const uint8_t* p) {
  return f.kind == CPK_BYTES ? 0 : comparam_ulGetBE(p, f.width);
}

// Number of elements of a field that the client's set carries.
unsigned elementsToConvert(const comparam_Field& f, uint32_t count) {
  // Fields outside a counted list are taken whole, whatever the count says.
  if (!(f.flags & CPF_LIST_ENTRY)) return f.reps;
  // The limit keeps reads and writes inside the list even for an unchecked count: 200 sent for the
  // four timing entries gives 4.
  return count < f.reps ? count : f.reps;
}

// Converts the first n elements. One stride serves both sides, so list elements must be equally
// far apart on the wire and in the record.
void decodeField(const comparam_Field& f, const uint8_t* wire, uint8_t* stored, unsigned n) {
  for (unsigned e = 0; e < n; ++e) {
    const uint8_t* w = wire + f.wire + e * f.stride;
    uint8_t* s = stored + f.stored + e * f.stride;
    // Only 16-bit and 32-bit numbers change byte order. Single bytes and byte strings are copied,
    // which is what keeps the P2 halves of the timing table big-endian.
    if (f.kind == CPK_U16 || f.kind == CPK_U32) {
      comparam_vPutHost(s, f.width, comparam_ulGetBE(w, f.width));
    } else {
      std::memcpy(s, w, f.width);
    }
  }
}

}  // namespace

// The first length is the wire size, cleared by comparam_vEncode; the second is the record size,
// cleared by comparam_vLoadDefaults. Both must equal the sizes asserted for the record types, or
// these functions clear too much or too little. Being const, the sets are visible to other source
// files only through an earlier extern declaration.
SET(comparam_setA163, "A163", 163, 163, kA163);
SET(comparam_setA101, "A101", 101, 101, kA101);
SET(comparam_setR45, "R45", 45, 45, kR45);
SET(comparam_setK63, "K63", 63, 63, kK63);
SET(comparam_setI49, "I49", 49, 49, kI49);
SET(comparam_setR8, "R8", 8, 8, kR8);
SET(comparam_setT72, "T72", 72, 72, kT72);
// The only set whose two lengths differ: the record has 4 more bytes than the client sends, so a
// buffer of wire size is too small for it.
SET(comparam_setP89, "P89", 89, 93, kP89);
SET(comparam_setQ82, "Q82", 82, 82, kQ82);
SET(comparam_setK88, "K88", 88, 88, kK88);
SET(comparam_setW102, "W102", 102, 102, kW102);
SET(comparam_setM418, "M418", 418, 418, kM418);
// These rows use literal offsets, not a record type, so the compiler cannot notice a mismatch. The
// twelve candidates fill bytes 12 to 59. At most 12 may be counted, and each counted one must be
// nonzero; entries after the count are not checked.
SET(comparam_setCanPhys, "CAN", 68, 68, kCanPhys);
// A baud rate of 0 is refused; the other three bytes are accepted with any value.
SET(comparam_setKLinePhys, "K-line", 7, 7, kKLinePhys);

// Shifts the bytes in from the most significant one: 00 07 A1 20 gives 7, 0x7A1 and then 0x7A120,
// which is 500000. Above 4 bytes only the last four would survive.
uint32_t comparam_ulGetBE(const uint8_t* p, unsigned width) {
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// Inverse of comparam_ulGetBE. Bits beyond the width are dropped: 0x12345 in 2 bytes is written as
// 23 45.
void comparam_vPutBE(uint8_t* p, unsigned width, uint32_t value) {
  // Runs from the last byte to the first. Testing before the decrement lets the unsigned index
  // stop at 0 and makes width 0 write nothing.
  for (unsigned i = width; i-- > 0;) {
    p[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

// Copies through a local variable because record fields are packed and may be unaligned, where a
// cast pointer would be undefined behaviour. Widths other than 1, 2 and 4 give 0.
uint32_t comparam_ulGetHost(const uint8_t* p, unsigned width) {
  switch (width) {
    case 1: return p[0];
    case 2: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    default: return 0;
  }
}

// Counterpart of comparam_ulGetHost. The value is cut to the width, and other widths leave the
// record unchanged.
void comparam_vPutHost(uint8_t* p, unsigned width, uint32_t value) {
  switch (width) {
    case 1: p[0] = static_cast<uint8_t>(value); break;
    case 2: { uint16_t v = static_cast<uint16_t>(value); std::memcpy(p, &v, 2); break; }
    case 4: std::memcpy(p, &value, 4); break;
    default: break;
  }
}

// Fills storedLength bytes, so the buffer must have the record size and not the wire size.
// Stored-only rows are included, and this is the only codec function that writes them.
void comparam_vLoadDefaults(const comparam_Set& set, uint8_t* stored) {
  std::memset(stored, 0, set.storedLength);
  for (size_t i = 0; i < set.fieldCount; ++i) {
    const comparam_Field& f = set.fields[i];
    // Each element of a list gets the same default, whatever default the count field has.
    for (unsigned e = 0; e < f.reps; ++e) {
      uint8_t* s = stored + f.stored + e * f.stride;
      if (f.kind == CPK_BYTES) {
        // Nothing limits the copy to the field, so a default string must not be longer than its
        // row's width.
        if (f.defBytes) std::memcpy(s, f.defBytes, f.defLength);
      } else {
        comparam_vPutHost(s, f.width, f.def);
      }
    }
  }
}

// Reads up to wireLength bytes without knowing the buffer's size, so callers check the length
// first. It stops at the first bad field and changes nothing, which lets callers refuse a set
// before the stored record is touched.
bool comparam_bCheck(const comparam_Set& set, const uint8_t* wire, uint8_t skipFlags) {
  // Read up front because an entry row can stand before its count row, as in the A163 timing
  // table. An excessive count is refused only when its own row is reached.
  const uint32_t count = listCount(set, wire);
  for (size_t i = 0; i < set.fieldCount; ++i) {
    const comparam_Field& f = set.fields[i];
    // One shared bit with skipFlags is enough to leave a row out. Stored-only rows have no bytes
    // on the wire to check.
    if ((f.flags & skipFlags) || (f.flags & CPF_STORED_ONLY) || f.kind == CPK_BYTES) continue;
    const unsigned n = elementsToConvert(f, count);
    for (unsigned e = 0; e < n; ++e) {
      const uint32_t v = wireValue(f, wire + f.wire + e * f.stride);
      // A limit of 0 means no limit, so a rule that a field must be 0 cannot be expressed this
      // way.
      if (f.max != 0 && v > f.max) return false;
      if ((f.flags & CPF_NONZERO) && v == 0) return false;
    }
  }
  return true;
}

// Does not validate; run comparam_bCheck first. Skipped rows and list entries past the count keep
// their former contents: going from five ids to two leaves entries 2 to 4 in place. Readers must
// therefore stop at the stored count, and a caller that needs zeros there clears the record
// beforehand, as applyCan does.
void comparam_vDecode(const comparam_Set& set, const uint8_t* wire, uint8_t* stored,
                      uint8_t skipFlags) {
  const uint32_t count = listCount(set, wire);
  for (size_t i = 0; i < set.fieldCount; ++i) {
    const comparam_Field& f = set.fields[i];
    if ((f.flags & skipFlags) || (f.flags & CPF_STORED_ONLY)) continue;
    decodeField(f, wire, stored, elementsToConvert(f, count));
  }
}

// Writes wireLength bytes, so the destination must be at least that long. The record and the
// output must not overlap, since the output is cleared before the record is read.
void comparam_vEncode(const comparam_Set& set, const uint8_t* stored, uint8_t* wire) {
  std::memset(wire, 0, set.wireLength);
  for (size_t i = 0; i < set.fieldCount; ++i) {
    const comparam_Field& f = set.fields[i];
    // Such a row has no wire position of its own; its offset 0 belongs to another field.
    if (f.flags & CPF_STORED_ONLY) continue;
    // Unlike decoding, this covers the whole list and not just the counted entries, so whatever
    // the record holds after the count is sent too.
    for (unsigned e = 0; e < f.reps; ++e) {
      const uint8_t* s = stored + f.stored + e * f.stride;
      uint8_t* w = wire + f.wire + e * f.stride;
      if (f.kind == CPK_U16 || f.kind == CPK_U32) {
        comparam_vPutBE(w, f.width, comparam_ulGetHost(s, f.width));
      } else {
        std::memcpy(w, s, f.width);
      }
    }
  }
}

// Here the flag picks the rows to compare, the reverse of skipFlags. A flag of 0 picks none and
// gives false. It must run before the new set is decoded into the record, or both sides would
// already agree.
bool comparam_bDiffers(const comparam_Set& set, const uint8_t* wire, const uint8_t* stored,
                       uint8_t flag) {
  for (size_t i = 0; i < set.fieldCount; ++i) {
    const comparam_Field& f = set.fields[i];
    if (!(f.flags & flag) || (f.flags & CPF_STORED_ONLY)) continue;
    for (unsigned e = 0; e < f.reps; ++e) {
      const uint8_t* w = wire + f.wire + e * f.stride;
      const uint8_t* s = stored + f.stored + e * f.stride;
      if (f.kind == CPK_U16 || f.kind == CPK_U32) {
        // Compared as numbers because the byte orders differ: 00 00 4E 20 on the wire equals a
        // stored 20000, though the bytes in memory may not match.
        if (comparam_ulGetBE(w, f.width) != comparam_ulGetHost(s, f.width)) return true;
      } else if (std::memcmp(w, s, f.width) != 0) {
        return true;
      }
    }
  }
  return false;
}

const comparam_Field* comparam_FindParam(const comparam_Set& set, uint16_t paramId) {
  // An id of 0 stands for no id. Without this test it would match the first row that has none.
  if (paramId == 0) return nullptr;
  // The result points into the constant table, so it stays valid and must not be freed. An id the
  // set does not use gives null: 222 is found in I49 but not in R8.
  for (size_t i = 0; i < set.fieldCount; ++i) {
    if (set.fields[i].paramId == paramId) return &set.fields[i];
  }
  return nullptr;
}

// Matches the whole name, with case. Plain rows are named after their record member; list rows
// have hand-written names such as CP_EcuTimingTable.key. The name must not be null, as strcmp
// requires, and an unknown one gives null.
const comparam_Field* comparam_FindField(const comparam_Set& set, const char* name) {
  for (size_t i = 0; i < set.fieldCount; ++i) {
    if (std::strcmp(set.fields[i].name, name) == 0) return &set.fields[i];
  }
  return nullptr;
}
