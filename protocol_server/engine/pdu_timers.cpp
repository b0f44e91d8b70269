// The application timer (P2), the tester-present timer restart and the
// pause between requests (P3). Durations are in 100 microsecond units.
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/engine/pdu_link_state.h"

namespace {

// As CP_P2Max this value means that no application timer is started; as CP_P3Min it means that the
// parameter is not in use and the addressing decides.
constexpr uint32_t NO_TIMEOUT = 0xFFFFFFFFu;
constexpr uint32_t P3_STOPWATCH_SPAN_US = 0x7FFFFFFFu;

// Runs the timer as a stopwatch: the end lies 2147483647 us (about 35 minutes) ahead, because P3
// is read from the elapsed time and not from an expiry.
void startStopwatch(TIMER* t) {
  t->start = TIMER_clock.now;
  t->end = TIMER_clock.now + P3_STOPWATCH_SPAN_US;
  t->state = TIMER_RUNNING;
}

// The P3 time of the link by link type and addressing; 0 for types without.
uint32_t p3Time(FW_LINK* L, bool physical) {
  const comparam_ApplicationLayer& a = *PDU_pApp(L);
  switch (L->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_KWP2000_KLINE:
      // A CP_P3Min that is set replaces both addressing-specific times, so `physical` matters here
      // only when it is not in use.
      if (a.a163.CP_P3Min != NO_TIMEOUT) return a.a163.CP_P3Min;
      return physical ? a.a163.CP_P3Phys : a.a163.CP_P3Func;
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16: return a.a101.CP_P3Min;
    case LINK_TYPE_RAW_CAN: return physical ? a.r45.CP_P3Phys : a.r45.CP_P3Func;
    case LINK_TYPE_KW1281_TP16: return a.k63.CP_P3Min;
    default: return 0;
  }
}

}  // namespace

// Start and end are both the current time, so the timer counts as running and has already reached
// its end.
void PDU_vMakeDue(TIMER* timer) {
  timer->state = TIMER_RUNNING;
  timer->start = TIMER_clock.now;
  timer->end = TIMER_clock.now;
  TIMER_vNotePassDue(0);
}

void PDU_vStartApplTimer(FW_LINK* L) {
  // With -1 receive cycles and the cyclic timer running, that timer bounds the wait; a P2 timer
  // beside it could end the reception early.
  if (L->numReceiveCycles == -1 && L->cyclicRespTimer.state == TIMER_RUNNING) {
    TIMER_vClear(&L->ruw_ApplTimer);
    return;
  }
  uint32_t timeout = NO_TIMEOUT;
  const comparam_ApplicationLayer& a = *PDU_pApp(L);
  switch (L->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_KWP2000_KLINE:
      // The wait already in progress must not be restarted with a fresh P2max, so the timers stay
      // as they are.
      if (L->negRespCompletionTimer.state == TIMER_RUNNING &&
          (L->delayTimer.state == TIMER_RUNNING || L->ruw_ApplTimer.state == TIMER_RUNNING))
        return;
      timeout = a.a163.CP_P2Max;
      break;
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16:
      if (L->rub_CopType == PDU_COPT_STARTCOMM) {
        TIMER_vClear(&L->ruw_ApplTimer);
        return;
      }
      timeout = a.a101.CP_P2Max;
      PDU_LOG("%d Set new value auf ruw_ApplTimer TP16/20 %lu ", L->linkNumber, ulong_(timeout));
      break;
    case LINK_TYPE_RAW_CAN: timeout = a.r45.CP_P2Max; break;
    case LINK_TYPE_KW1281_KLINE: timeout = a.w102.CP_P2Max; break;
    case LINK_TYPE_KW1281_TP16: timeout = a.k63.CP_P2Max; break;
    default: return;
  }
  // Without a limit the timer is left untouched rather than cleared, so one that is already
  // running goes on.
  if (timeout == NO_TIMEOUT) return;
  PDU_LOG("%d starting application timer with timout %lu", L->linkNumber, ulong_(timeout));
  TIMER_vStart(&L->ruw_ApplTimer, timeout);
}

void PDU_vRestartTesterPresentTimer(FW_LINK* L) {
  const comparam_ApplicationLayer& a = *PDU_pApp(L);
  uint32_t period = 0;
  switch (L->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_KWP2000_KLINE: period = a.a163.CP_TesterPresentTime; break;
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16: period = a.a101.CP_TesterPresentTime; break;
    case LINK_TYPE_KW1281_TP16: period = a.k63.CP_TesterPresentTime; break;
    case LINK_TYPE_KW1281_KLINE: period = a.w102.CP_TesterPresentTime; break;
    default: return;
  }
  TIMER_vStart(&L->testerPresentTimer, period);
}

// Tells whether a response restarts the P3 stopwatch. Where it does not, the pause is measured
// from the transmission of the request, as set by PDU_vRestartP3OnConfirm.
bool PDU_bP3FromResponse(FW_LINK* L) {
  switch (L->linkType) {
    case LINK_TYPE_KWP2000_KLINE:
    case LINK_TYPE_TP16:
    case LINK_TYPE_KW1281_TP16: return true;
    case LINK_TYPE_ISO15765: return PDU_pApp(L)->a163.CP_P3Min != NO_TIMEOUT;
    default: return false;
  }
}

void PDU_vResetP3Timer(FW_LINK* L) {
  if (!PDU_bP3FromResponse(L)) return;
  PDU_LOG("%d reset p3min counter", L->linkNumber);
  startStopwatch(&L->p3Timer);
}

// The transmission of a request restarts the stopwatch on every link type.
void PDU_vRestartP3OnConfirm(FW_LINK* L) { startStopwatch(&L->p3Timer); }

// Where the pause counts from a response there is none yet, so the stopwatch is stopped and the
// first request need not wait. TP1.6 and KW1281 on TP1.6 are not in this exception and start with
// it running.
void PDU_vInitP3Timer(FW_LINK* L) {
  startStopwatch(&L->p3Timer);
  if (L->linkType == LINK_TYPE_KWP2000_KLINE ||
      (L->linkType == LINK_TYPE_ISO15765 && PDU_pApp(L)->a163.CP_P3Min != NO_TIMEOUT))
    TIMER_vClear(&L->p3Timer);
}

// Gives what is left of the pause: with a P3 of 500 and 120 elapsed it returns 380, with 500 or
// more elapsed it returns 0. A stopped stopwatch also gives 0.
uint32_t PDU_ulRemainingP3(FW_LINK* L, bool physical) {
  const uint32_t p3 = p3Time(L, physical);
  if (L->p3Timer.state != TIMER_RUNNING) return 0;
  const uint32_t elapsed = TIMER_ulGetElapsed(&L->p3Timer);
  // The state is tested again because the elapsed-time call gets the timer by pointer and may have
  // changed it.
  if (L->p3Timer.state != TIMER_RUNNING || elapsed >= p3) return 0;
  return p3 - elapsed;
}

// Picks the P3 time from the mode of the coming request and the way the previous one was sent.
// After a physical request with a response there is a pause only on links whose P3 counts from the
// response.
uint32_t PDU_ulP3WaitFor(FW_LINK* L, int32_t numSendCycles, int32_t numReceiveCycles,
                         uint8_t requestMode) {
  if (numSendCycles == 0) return 0;
  const bool fromResponse = PDU_bP3FromResponse(L);
  if (requestMode == REQUEST_MODE_FUNCTIONAL) {
    switch (L->previousCopSendMode) {
      case PREV_SEND_FUNC_NO_RESPONSE: return PDU_ulRemainingP3(L, false);
      case PREV_SEND_FUNC_RESPONSE:
        // An answer was expected and this link does not count P3 from responses, so no pause is
        // left to keep.
        if (!fromResponse && numReceiveCycles != 0) return 0;
        return PDU_ulRemainingP3(L, false);
      // A functional request after an unanswered physical one uses the physical time if it expects
      // no answers itself, otherwise the functional time.
      case PREV_SEND_PHYS_NO_RESPONSE: return PDU_ulRemainingP3(L, numReceiveCycles == 0);
      default: return fromResponse ? PDU_ulRemainingP3(L, true) : 0;
    }
  }
  if (L->previousCopSendMode == PREV_SEND_PHYS_NO_RESPONSE) return PDU_ulRemainingP3(L, true);
  return fromResponse ? PDU_ulRemainingP3(L, true) : 0;
}

uint32_t PDU_ulGetP3Wait(FW_LINK* L) {
  return PDU_ulP3WaitFor(L, L->numSendCycles, L->numReceiveCycles, L->requestMode);
}

// Link types not listed get 0, which the senders compare with `>`, so the first attempt still
// passes.
uint32_t PDU_ulGetRepeatLimit(FW_LINK* L) {
  const comparam_ApplicationLayer& a = *PDU_pApp(L);
  switch (L->linkType) {
    case LINK_TYPE_ISO15765:
    case LINK_TYPE_KWP2000_KLINE: return a.a163.CP_RepeatReqCountApp;
    case LINK_TYPE_TP20:
    case LINK_TYPE_TP16: return a.a101.CP_RepeatReqCountApp;
    case LINK_TYPE_RAW_CAN: return a.r45.CP_RepeatReqCountApp;
    case LINK_TYPE_KW1281_TP16: return a.k63.CP_RepeatReqCountApp;
    default: return 0;
  }
}
