/*
 * Computes key-word classes, header lengths and connection identifiers from its arguments alone,
 * keeping no state of its own. The identifier choice also locks the transmit identifier on the
 * channel, and leaves respCon for the caller to fill.
 */
#include "protocol_server/protocols/tp16_common.h"

#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/pdu_cop_run.h"

uint8_t TP16_KeyByteClass(uint16_t keyWord) {
  if (keyWord == 0x9494) return 3;
  if (keyWord >= 0x8F57 && keyWord <= 0x8FEF) return 2;
  return 1;
}

uint8_t TP16_ubKeyWordClass(uint8_t keyByte1, uint8_t keyByte2) {
  // The second key byte is the high one: 0x57 then 0x8F gives 0x8F57, class 2.
  const uint16_t word = static_cast<uint16_t>(keyByte2 * 256u + keyByte1);
  return word == 0x0808 ? 3 : TP16_KeyByteClass(word);
}

uint32_t GetKW2000HeaderLength(uint8_t format) {
  uint32_t n = 1;
  // Zero in the low six bits means a separate length byte follows: 0x80 gives 1 + 1 + 2 = 4, 0x83
  // gives 3.
  if ((format & 0x3F) == 0) n += 1;
  if ((format >> 6) == 2 || (format >> 6) == 3) n += 2;
  return n;
}

uint8_t TP16_ubComfortIds(PROT_CHANNEL* ch, uint8_t busClass, uint8_t dest, uint8_t tester,
                          TP16_IDS* ids) {
  switch (busClass) {
    case 0: {
      if (dest > 0x1F) return TP16_COMFORT_NO_ID;
      const uint32_t candidates[4] = {0x7A0u + tester, 0x780u + tester, 0x760u + tester, 0x740u + tester};
      // The set-up identifiers are written only once a lock has succeeded.
      if (!TPC_bLockFirstFree(ch, candidates, 4, &ids->reqCon)) return TP16_COMFORT_NO_ID;
      ids->reqSetup = 0x200u + tester;
      ids->respSetup = 0x200u + dest;
      return TP16_COMFORT_OK;
    }
    case 1:
      if (dest > 0x1F || !TPC_bLock(ch, 0x300u + dest, &ids->reqCon)) return TP16_COMFORT_NO_ID;
      // The mask keeps this below the 0x2E0 response range: tester 0xF1 gives 0x2D1.
      ids->reqSetup = 0x2D0u + (tester & 0x0Fu);
      ids->respSetup = 0x2E0u + dest;
      return TP16_COMFORT_OK;
    case 2:
      // The range test comes first, so a rejected address locks nothing; 0x30 gives 0x4E0.
      if (dest < 0x30 || dest > 0x3F || !TPC_bLock(ch, 0x4B0u + dest, &ids->reqCon)) return TP16_COMFORT_NO_ID;
      ids->reqSetup = 0x2D0u + tester;
      ids->respSetup = 0x4A0u + dest;
      return TP16_COMFORT_OK;
    default:
      return TP16_COMFORT_BAD_CLASS;
  }
}

uint32_t TP16_ulComfortRespBase(uint8_t busClass) {
  switch (busClass) {
    case 0: return 0x700;
    case 1: return 0x300;
    case 2: return 0x400;
    default: return 0;
  }
}

void TP16_vTrafficRestartsTesterPresent(PROT_CHANNEL* ch, uint8_t sendType) {
  if (sendType == 1 && ch->link != nullptr) PDU_vRestartTesterPresentTimer(ch->link);
}
