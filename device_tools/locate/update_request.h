// The update request's decision: the update modes of the Module Versions
// entry's default value and the comparison of what the device runs with
// what the entry asks for.
#pragma once

#include <cstdint>
#include <string>

#include "device_tools/locate/zelvornlocate.h"

namespace zv::locate {

enum class UpdateMode { Normal, RefreshImage, UpdateDisabled, UpdateApp, RefreshApp, RefreshAppOnce };

// A keyword in any case, or its digit; anything else is the normal mode.
UpdateMode ParseUpdateMode(const std::string& text);

struct UpdateVersions {
  std::string deviceImage, deviceModule, deviceModuleVersion;
  std::string entryImage, entryModule, entryModuleVersion;
};

// The request kind: 0 nothing to do, 1 image and module, 2 module only.
// Logs the two lines of the decision.
uint32_t DecideUpdate(UpdateMode mode, bool refreshImage, const UpdateVersions& versions);

ZV_DWORD RequestModules(const char* serial, const char* module, const char* version);

}  // namespace zv::locate
