/*
 * Keeps one owner pointer so that a different claimant is refused until the current owner releases
 * it.
 */
#include "protocol_server/protocols/kline_owner.h"

namespace {
const void* g_owner = nullptr;
}

bool KLINE_bClaim(const void* owner) {
  if (g_owner != nullptr && g_owner != owner) return false;
  g_owner = owner;
  return true;
}

void KLINE_vRelease(const void* owner) {
  if (g_owner == owner) g_owner = nullptr;
}

const void* KLINE_pOwner() { return g_owner; }
