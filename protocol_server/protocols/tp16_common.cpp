#include "protocol_server/protocols/tp16_common.h"

#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/pdu_cop_run.h"

uint8_t TP16_KeyByteClass(uint16_t keyWord) {
  if (keyWord == 0x9494) return 3;
  if (keyWord >= 0x8F57 && keyWord <= 0x8FEF) return 2;
  return 1;
}

uint8_t TP16_ubKeyWordClass(uint8_t keyByte1, uint8_t keyByte2) {
  const uint16_t word = static_cast<uint16_t>(keyByte2 * 256u + keyByte1);
  return word == 0x0808 ? 3 : TP16_KeyByteClass(word);
}

uint32_t GetKW2000HeaderLength(uint8_t format) {
  uint32_t n = 1;
  if ((format & 0x3F) == 0) n += 1;
  if ((format >> 6) == 2 || (format >> 6) == 3) n += 2;
  return n;
}

namespace {

uint8_t lockBus(PROT_CHANNEL* ch) {
  CAN_CONTROLLER* c = can_pChannelController(ch);
  return c != nullptr ? c->index : 0;
}

}  // namespace

bool TP16_bLockId(PROT_CHANNEL* ch, uint32_t identifier) {
  return can_bLockCanId(lockBus(ch), identifier);
}

void TP16_vUnlockId(PROT_CHANNEL* ch, uint32_t* identifier) {
  if (*identifier == TP16_ID_NONE) return;
  can_vUnlockCanId(lockBus(ch), *identifier);
  *identifier = TP16_ID_NONE;
}

uint8_t TP16_ubComfortIds(PROT_CHANNEL* ch, uint8_t busClass, uint8_t dest, uint8_t tester,
                          TP16_IDS* ids) {
  switch (busClass) {
    case 0: {
      if (dest > 0x1F) return TP16_COMFORT_NO_ID;
      static const uint32_t kBases[4] = {0x7A0, 0x780, 0x760, 0x740};
      for (uint32_t base : kBases) {
        if (TP16_bLockId(ch, base + tester)) {
          ids->reqSetup = 0x200u + tester;
          ids->respSetup = 0x200u + dest;
          ids->reqCon = base + tester;
          return TP16_COMFORT_OK;
        }
      }
      return TP16_COMFORT_NO_ID;
    }
    case 1:
      if (dest > 0x1F || !TP16_bLockId(ch, 0x300u + dest)) return TP16_COMFORT_NO_ID;
      ids->reqSetup = 0x2D0u + (tester & 0x0Fu);
      ids->respSetup = 0x2E0u + dest;
      ids->reqCon = 0x300u + dest;
      return TP16_COMFORT_OK;
    case 2:
      if (dest < 0x30 || dest > 0x3F || !TP16_bLockId(ch, 0x4B0u + dest)) return TP16_COMFORT_NO_ID;
      ids->reqSetup = 0x2D0u + tester;
      ids->respSetup = 0x4A0u + dest;
      ids->reqCon = 0x4B0u + dest;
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

uint32_t TP16_ulGetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void TP16_vPutBE32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

void TP16_vTrafficRestartsTesterPresent(PROT_CHANNEL* ch, uint8_t sendType) {
  if (sendType == 1 && ch->link != nullptr) PDU_vRestartTesterPresentTimer(ch->link);
}
