// zelvornset: registers or removes the device-information service and ends
// running copies of zelvornapp.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/process_list.h"

namespace zv::device {

constexpr const char* kServiceName = "Zelvorn Service";
constexpr const char* kServiceDescription = "This service collects information of Zelvorn devices.";
constexpr const char* kServiceProgram = "zelvornservice.exe";

// The service program beside the running executable: its folder, a
// separator of the same kind, and "zelvornservice.exe".
std::string ServiceProgramPath(const std::string& ownPath);

// The whole command line after the program name -> exit code (0 or -1).
int ZelvornSetMain(const std::vector<std::string>& args);

// Ends every process whose program is zelvornapp, waiting for each to go.
// True when the last attempt succeeded (or there was none). `terminate`
// stands for TerminateProcess and reports success.
bool TerminateAppProcesses(const std::vector<platform::ProcessEntry>& snapshot,
                           const std::function<bool(int pid)>& terminate);

}  // namespace zv::device
