// The binding of the J2534 PassThru library that is registered for a
// device under HKLM "Software\PassThruSupport.04.04\<device name>".
#pragma once

#include <string>

#include "platform/dynamic_library.h"
#include "platform/j2534/j2534.h"

class CPassThru {
 public:
  CPassThru() = default;
  virtual ~CPassThru();
  CPassThru(const CPassThru&) = delete;
  CPassThru& operator=(const CPassThru&) = delete;

  // Binds the library registered for `deviceName`: true when it was loaded
  // and exports all 14 PassThru functions. A name with "..", a path
  // separator or a drive part is refused before the registry is read.
  bool Load(const std::string& deviceName);
  // Clears the entry points and releases the library; true.
  bool Unload();

  bool IsBound() const { return module_.isOpen(); }
  // Why the last Load failed (the text it wrote to the debugger output).
  const std::string& Failure() const { return failure_; }

  PTOPEN PassThruOpen = nullptr;
  PTCLOSE PassThruClose = nullptr;
  PTCONNECT PassThruConnect = nullptr;
  PTDISCONNECT PassThruDisconnect = nullptr;
  PTREADMSGS PassThruReadMsgs = nullptr;
  PTWRITEMSGS PassThruWriteMsgs = nullptr;
  PTSTARTPERIODICMSG PassThruStartPeriodicMsg = nullptr;
  PTSTOPPERIODICMSG PassThruStopPeriodicMsg = nullptr;
  PTSTARTMSGFILTER PassThruStartMsgFilter = nullptr;
  PTSTOPMSGFILTER PassThruStopMsgFilter = nullptr;
  PTSETPROGRAMMINGVOLTAGE PassThruSetProgrammingVoltage = nullptr;
  PTREADVERSION PassThruReadVersion = nullptr;
  PTGETLASTERROR PassThruGetLastError = nullptr;
  PTIOCTL PassThruIoctl = nullptr;

 private:
  void clearEntryPoints();
  bool bindEntryPoints(std::string* missing);
  bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

  zv::platform::DynamicLibrary module_;
  std::string failure_;
};

// The registry key that lists the J2534 devices.
constexpr const char* kPassThruSupportKey = "Software\\PassThruSupport.04.04";
constexpr size_t kFunctionLibraryMaxBytes = 260;

// True when `deviceName` can be joined into a registry key name: no "..",
// no path separators, no drive or absolute part.
bool J2534_bDeviceNameAcceptable(const std::string& deviceName);

// The server's one binding.
extern CPassThru g_passThru;
