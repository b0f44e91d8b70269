// The K-line links share one J2534 channel. Exactly one link owns it at a
// time: a second link that wants the line is refused before anything of the
// running one is touched.
#pragma once

bool KLINE_bClaim(const void* owner);
void KLINE_vRelease(const void* owner);
const void* KLINE_pOwner();
