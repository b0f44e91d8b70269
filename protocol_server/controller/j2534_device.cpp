/*
 * Keeps the open PassThru device's identifier and a short-lived copy of its battery voltage.
 * Opening sets the identifier, which the CAN and K-line tasks test before reading. Closing clears
 * both.
 */
#include "protocol_server/controller/j2534_device.h"

#include "platform/perf_counter.h"
#include "protocol_server/controller/passthru.h"

unsigned long J2534_ulDeviceId = J2534_NO_DEVICE;

namespace {

constexpr uint64_t kVBattCacheMs = 200;

struct VBattCache {
  bool valid = false;  // nothing read yet: the first request always reads
  uint32_t millivolts = 0;
  uint64_t readAt = 0;
};
VBattCache g_vbatt;

}  // namespace

long J2534_lOpenDevice(void) {
  if (g_passThru.PassThruOpen == nullptr) return ERR_DEVICE_NOT_CONNECTED;
  char emptyName[] = "";
  unsigned long id = J2534_NO_DEVICE;
  long rc = g_passThru.PassThruOpen(emptyName, &id);
  if (rc == STATUS_NOERROR) J2534_ulDeviceId = id;
  return rc;
}

void J2534_vCloseDevice(void) {
  if (J2534_ulDeviceId != J2534_NO_DEVICE && g_passThru.PassThruClose != nullptr) {
    // The function belongs to the bound library, so this has to come before Unload.
    g_passThru.PassThruClose(J2534_ulDeviceId);
  }
  J2534_ulDeviceId = J2534_NO_DEVICE;
  // Without this, a device opened within 200 ms could be given the old one's voltage.
  g_vbatt = VBattCache{};
  g_passThru.Unload();
}

uint32_t J2534_ulReadVBatt(void) {
  uint64_t now = zv::platform::monotonicMillis();
  // A value read at 1000 ms is returned up to 1199; at 1200 the device is asked again.
  if (g_vbatt.valid && now - g_vbatt.readAt < kVBattCacheMs) return g_vbatt.millivolts;
  if (g_passThru.PassThruIoctl == nullptr || J2534_ulDeviceId == J2534_NO_DEVICE) return 0;
  unsigned long millivolts = 0;
  long rc = g_passThru.PassThruIoctl(J2534_ulDeviceId, READ_VBATT, nullptr, &millivolts);
  if (rc != STATUS_NOERROR) return 0;
  g_vbatt.valid = true;
  g_vbatt.millivolts = static_cast<uint32_t>(millivolts);
  g_vbatt.readAt = now;
  return g_vbatt.millivolts;
}
