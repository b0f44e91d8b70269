/*
 * Keeps one operation-table pointer per link type; an out-of-range type is ignored on installing
 * and yields nullptr on lookup.
 */
#include "protocol_server/engine/layer_ops.h"

namespace {
const PDU_LAYER_OPS* g_layers[LINK_TYPE_COUNT] = {};
}

void PDU_vSetLayerOps(LINK_TYPE type, const PDU_LAYER_OPS* ops) {
  if (type >= 0 && type < LINK_TYPE_COUNT) g_layers[type] = ops;
}

const PDU_LAYER_OPS* PDU_pLayerOps(LINK_TYPE type) {
  return (type >= 0 && type < LINK_TYPE_COUNT) ? g_layers[type] : nullptr;
}
