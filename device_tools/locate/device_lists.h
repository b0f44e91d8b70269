// The two device-list formats that the locator hands out, built from the
// records of zelvornapp's last GETINFO answer.
#pragma once

#include <vector>

#include "device_tools/common/device_formats.h"
#include "device_tools/locate/zelvornlocate.h"

namespace zv::locate {

// One entry per record whose type is exactly "Zelvorn" and whose IPv4
// address is not empty, in list order. Every text field ends with a NUL
// inside its width: a text is cut to the width less one.
std::vector<DeviceResponse> BuildOldDeviceList(const std::vector<device::DeviceRecord>& records);
DeviceResponse ToDeviceResponse(const device::DeviceRecord& record);

// The one-allocation block of GetNewDeviceList (freed with free): every
// record when `allTypes`, otherwise only type "Zelvorn". Null when the
// allocation fails; a block with only the null pointer when none is chosen.
NEW_DEVICE_ENTRY** BuildNewDeviceBlock(const std::vector<device::DeviceRecord>& records, bool allTypes);

}  // namespace zv::locate
