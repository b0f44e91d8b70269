// The service control manager as zelvornset needs it. Services are kept
// where the original platform keeps them, in the registry store below
// "SYSTEM\CurrentControlSet\Services\<name>"; a started service's program
// runs as a process of its own, detached from the starter. What names that
// process is kept in the runtime folder (services/<name>.pid): its
// identifier, its start time and the boot, so that a stop reaches exactly
// the process started, whatever program it runs as (a script's
// interpreter, a link's target), and never one that reused the identifier.
#pragma once

#include <cstdint>
#include <string>

namespace zv::platform {

constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorServiceExists = 1073;

constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceErrorNormal = 1;

struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string imagePath;  // a Windows path on a mapped drive, or a host path
  uint32_t type = kServiceWin32OwnProcess;
  uint32_t startType = kServiceAutoStart;
  uint32_t errorControl = kServiceErrorNormal;
  std::string account = "LocalSystem";
};

// Each returns 0 or a Windows error number.
uint32_t openServiceManager();  // the store must be writable
uint32_t createService(const ServiceConfig& config);
uint32_t setServiceDescription(const std::string& name, const std::string& description);
uint32_t startService(const std::string& name);     // kErrorFileNotFound when the program is missing
uint32_t stopService(const std::string& name);      // the stop control to the started process
uint32_t deleteService(const std::string& name);    // without waiting for it to stop

// The key of a service below HKLM.
std::string serviceKey(const std::string& name);

}  // namespace zv::platform
