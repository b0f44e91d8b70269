// The bus monitor as the engine calls it: its entries in the operation
// table of LINK_TYPE 4, the record source of the result writer and the
// K-line base's record hook.
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/engine/server_msg.h"
#include "protocol_server/protocols/monitor.h"

#if ZV_WITH_KLINE
#include "protocol_server/controller/kline_base.h"
#endif

namespace {

int32_t opCreate(PROT_CHANNEL* ch) { return MON_iCreate(ch); }
void opInit(PROT_CHANNEL* ch) { MON_vInit(ch); }
void opDestroy(PROT_CHANNEL* ch) { MON_vDestroy(ch); }
// Casts back to the type that MON_iCreate allocated, as delete needs it.
void opFreeBlock(void* block) { delete static_cast<MON_BUFFER*>(block); }

int32_t opSetComParams(PROT_CHANNEL* ch, FW_LINK* link) {
  if (link == nullptr || link->transport == nullptr) return 0;
  MON_vSetComParams(&link->transport->m418, ch);
  return 1;
}

// The layer's close (PDU_vClose).
void opClose(PROT_CHANNEL* ch) { MON_vStop(ch); }

void opFetch(PROT_CHANNEL* ch, PDU_FETCH* out) {
  uint32_t first = 0;
  const uint16_t n = MON_uwGetData(ch, &first);
  out->result = n;
  out->error = 0;
  out->header = 0;
  // The batch carries the time of its first record; a poll without a batch leaves the channel's
  // time stamp as it was.
  if (n > 0) ch->respTimeStamp = first;
}

uint32_t opControl(PROT_CHANNEL* ch, uint8_t what, uint32_t) {
  switch (what) {
    case PDU_CTL_MON_START:
      MON_vStart(ch);
      return 0;
    case PDU_CTL_MON_STOP:
      MON_vStop(ch);
      return 0;
    // Fills the status area and returns its 38 bytes as the length, or 0 without a block. The time
    // stamp becomes 0.
    case PDU_CTL_MON_SNAPSHOT: {
      uint32_t value = 0;
      const uint8_t n = MON_ubGetStatus(ch, &value);
      ch->respTimeStamp = value;
      return n;
    }
    default:
      return 0;
  }
}

// Source 0 is the record area, any other the status area. Only the start offset is checked, not
// how many bytes the reader takes from there.
const uint8_t* monitorData(PROT_CHANNEL* ch, int which) {
  MON_BUFFER* m = MON_pBuffer(ch);
  if (m == nullptr) return nullptr;
  if (which == 0) return ch->resultOffset < MON_RECORD_AREA ? m->records + ch->resultOffset : nullptr;
  return ch->resultOffset < MON_STATUS_SIZE ? m->status + ch->resultOffset : nullptr;
}

uint32_t opUniqueResponseId(PROT_CHANNEL*) { return 0xFFFFFFFEu; }

PDU_LAYER_OPS makeLayerOps() {
  PDU_LAYER_OPS ops{};
  ops.create = opCreate;
  ops.init = opInit;
  ops.destroy = opDestroy;
  ops.freeBlock = opFreeBlock;
  ops.setComParams = opSetComParams;
  ops.uniqueResponseId = opUniqueResponseId;
  // Closing goes through this entry: it stops the recording, while records already collected can
  // still be fetched as a last batch.
  ops.removeRxIds = opClose;
  ops.fetch = opFetch;
  ops.control = opControl;
  return ops;
}

const PDU_LAYER_OPS kLayerOps = makeLayerOps();

}  // namespace

void MON_vInstall() {
  PDU_vSetLayerOps(LINK_TYPE_MONITOR, &kLayerOps);
  PDU_vSetMonitorDataSource(monitorData);
#if ZV_WITH_KLINE
  // The hook stays installed for good; events are ignored while no K-line monitor runs.
  kbase_vSetMonitor(MON_vPutKlineRecord);
#endif
}
