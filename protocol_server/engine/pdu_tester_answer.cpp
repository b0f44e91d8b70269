// The answers to tester presents and their errors: judging an answer,
// the immediate retries up to the repetition limit, and the time-out of a
// tester present's wait.
#include <algorithm>
#include <cstring>

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/engine_config.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_link_state.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/engine/server_msg.h"

namespace {

constexpr uint16_t TP_UNEXPECTED_ANSWER = 372;
constexpr uint16_t TP_NEGATIVE_ANSWER = 373;

// The length fields are client-set bytes; the strings they describe hold 12.
uint32_t clamp12(uint8_t length) { return std::min<uint32_t>(length, CP_MESSAGE_SIZE); }

// An expected length of zero matches whatever came, even an empty answer with null data, because
// memcmp is then skipped.
bool startsWith(const uint8_t* data, uint32_t length, const uint8_t* expected, uint32_t n) {
  return length >= n && (n == 0 || std::memcmp(data, expected, n) == 0);
}

// The answer bytes of the channel's waiting result.
void answerOf(FW_LINK* L, PROT_CHANNEL* ch, uint32_t length, const uint8_t*& data,
              uint32_t& size) {
  // Null and zero stay in place when the layer yields no result, so the judges see an empty answer
  // rather than stale bytes.
  data = nullptr;
  size = 0;
  const PDU_LAYER_OPS* ops = PDU_pOps(L);
  PDU_RESULT_FIELDS rf{};
  // The answer of a tester present is judged, never delivered: the fetch
  // has not stored its length in the channel, so the layer is asked for the
  // `length` bytes just fetched.
  const uint32_t stored = ch->resultLength;
  ch->resultLength = length;
  const bool have = ops != nullptr && ops->resultFields != nullptr && ops->resultFields(ch, &rf);
  ch->resultLength = stored;
  if (!have || rf.data == nullptr) return;
  data = rf.data;
  // The smaller of the two lengths wins, so a judge reads neither past the layer's data nor past
  // the bytes just fetched.
  size = std::min(rf.length, length);
}

// Returns 0 for an accepted answer, otherwise the error code. It is a template because the
// parameter sets passed in are different types with the same field names. The positive pattern is
// tested first, so it wins if an answer would also match a negative one.
template <typename Set>
uint16_t judge(FW_LINK* L, const Set& a, const uint8_t* data, uint32_t size, bool logIt) {
  const bool accepted =
      startsWith(data, size, a.CP_TesterPresentExpPosResp, clamp12(a.CP_TesterPresentExpPosRespLength));
  if (logIt) PDU_LOG("handleExpTesterPresentResponses match=%d ", accepted ? 1 : 0);
  if (accepted) {
    if (L->sendtype == 1) PDU_vRestartTesterPresentTimer(L);
    return 0;
  }
  // The size test must come first, since data[2] is read. Both negative cases return without
  // calling the retry, so they use up no repetition.
  if (size >= 3 && data[0] == 0x7F && (data[2] == NRC_BUSY_REPEAT || data[2] == NRC_NOT_COMPLETE))
    return TP_NEGATIVE_ANSWER;
  if (startsWith(data, size, a.CP_TesterPresentExpNegResp, clamp12(a.CP_TesterPresentExpNegRespLength)))
    return TP_NEGATIVE_ANSWER;
  PDU_bTesterPresentRetry(L, TP_UNEXPECTED_ANSWER);
  return TP_UNEXPECTED_ANSWER;
}

uint16_t judgeTp16(FW_LINK* L, const uint8_t* data, uint32_t size) {
  PDU_LOG("handleExpTesterPresentResponses len=%ld ", long(size));
  if (size > 0) {
    const uint8_t format = data[0];
    // Works out how many leading bytes to strip: one for the format byte, one more if its low six
    // bits are zero, two more if its top two bits are 2 or 3. 0x80 gives 1 + 1 + 2 = 4, and 0xC2
    // gives 1 + 2 = 3.
    uint32_t header = 1;
    if ((format & 0x3F) == 0) header += 1;
    if ((format >> 6) == 2 || (format >> 6) == 3) header += 2;
    // Without this cap a truncated answer would make the unsigned size wrap around.
    header = std::min(header, size);
    data += header;
    size -= header;
  }
  if (size > 0) PDU_LOG("handleExpTesterPresentResponses buf=%2X ", data[0]);
  const uint16_t r = judge(L, PDU_pApp(L)->a101, data, size, true);
  if (r == 0) PDU_vResetP3Timer(L);
  return r;
}

uint16_t judgeTp16Kw(FW_LINK* L, PROT_CHANNEL* ch, const uint8_t* data, uint32_t size) {
  const comparam_K63& k = PDU_pApp(L)->k63;
  PDU_LOG("handleExpTesterPresentResponses CPM_XQ1281_RepeatLastBlock=%d ",
          k.CPM_XQ1281_RepeatLastBlock);
  // If either value is nonzero the content is not checked, and any answer restarts the timer.
  if (PDU_ulLayerControl(ch, PDU_CTL_STARTCOMM_PENDING) == 0 && k.CPM_XQ1281_RepeatLastBlock == 0) {
    const uint32_t n = clamp12(k.CP_TesterPresentExpPosRespLength);
    // The expected bytes start at offset 2 and one more byte must follow them, so n = 1 needs at
    // least 4 bytes.
    const bool ok = size >= n + 3 && (n == 0 || std::memcmp(data + 2, k.CP_TesterPresentExpPosResp, n) == 0);
    if (!ok) {
      // With nothing expected, an answer of one or two bytes still passes, but leaves the timer as
      // it is. An empty one goes to the retry.
      if (n == 0 && size > 0) return 0;
      PDU_bTesterPresentRetry(L, TP_UNEXPECTED_ANSWER);
      return TP_UNEXPECTED_ANSWER;
    }
  }
  PDU_vRestartTesterPresentTimer(L);
  return 0;
}

}  // namespace

// Extracts the answer bytes once, then picks the judge by link type. Link types without a judge
// return 0, the same value as an accepted answer.
uint16_t handleExpTesterPresentResponses(FW_LINK* L, PROT_CHANNEL* ch, uint32_t length) {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  answerOf(L, ch, length, data, size);
  switch (L->linkType) {
    case LINK_TYPE_ISO15765: return judge(L, PDU_pApp(L)->a163, data, size, false);
    case LINK_TYPE_KWP2000_KLINE:
      return kEngineHasKLine ? judge(L, PDU_pApp(L)->a163, data, size, false) : 0;
    case LINK_TYPE_TP16: return judgeTp16(L, data, size);
    case LINK_TYPE_KW1281_TP16: return judgeTp16Kw(L, ch, data, size);
    default: return 0;
  }
}

// Counts one failure and returns true once the limit is used up and the code has been reported.
// With a limit of 2, the first two failures store 1 and 2 and make the timer due at once; the
// third reaches 3, reports and starts again from 0.
bool PDU_bTesterPresentRetry(FW_LINK* L, uint16_t code) {
  const uint32_t limit = PDU_ulGetRepeatLimit(L);
  uint32_t n = L->testerPresentRepetitions;
  if (n <= limit) {
    n += 1;
    PDU_vMakeDue(&L->testerPresentTimer);
    TIMER_vClear(&L->negRespCompletionTimer);
    L->negRespType = 0;
  }
  if (n == limit + 1) {
    L->testerPresentRepetitions = 0;
    // Must follow the step above that made the timer due, so that after a report the next tester
    // present waits for the normal interval.
    PDU_vRestartTesterPresentTimer(L);
    L->ReportTesterPresent(code);
    return true;
  }
  L->testerPresentRepetitions = n;
  return false;
}

// An unconfirmed request is checked first, as no answer can be expected before it was sent. If
// neither case applies, code stays 0 and no repetition is counted, but the message is still marked
// done.
void PDU_vHandleTPError(FW_LINK* L) {
  uint16_t code = 0;
  if (L->requestConfirmed == 0) {
    PDU_LOG("%d ERR_TESTERPRESENT_REQUEST_TIMEOUT...", L->linkNumber);
    code = 370;
  } else if (L->cntReceiveCycles == 1) {
    if (L->linkType == LINK_TYPE_KWP2000_KLINE) {
      PDU_LOG("%d PDU_XTRA_ERR_KWP2000_PRT_TP_FAILED_P2_TOUT...", L->linkNumber);
      code = 4202;
    } else {
      PDU_LOG("%d ERR_TESTERPRESENT_RESPONSE_TIMEOUT...", L->linkNumber);
      code = 371;
    }
  }
  if (code != 0) PDU_bTesterPresentRetry(L, code);
  PDU_vSetMsgSent(L, MSG_TP_DONE);
}
