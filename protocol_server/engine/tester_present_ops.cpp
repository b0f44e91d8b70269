/*
 * Keeps one table pointer per link type, without copying the table, and answers nullptr for types
 * unset or out of range.
 */
#include "protocol_server/engine/tester_present_ops.h"

namespace {
const PDU_TESTER_PRESENT_OPS* g_testerPresent[LINK_TYPE_COUNT] = {};
}

void PDU_vSetTesterPresentOps(LINK_TYPE type, const PDU_TESTER_PRESENT_OPS* ops) {
  if (type >= 0 && type < LINK_TYPE_COUNT) g_testerPresent[type] = ops;
}

const PDU_TESTER_PRESENT_OPS* PDU_pTesterPresentOps(LINK_TYPE type) {
  return (type >= 0 && type < LINK_TYPE_COUNT) ? g_testerPresent[type] : nullptr;
}
