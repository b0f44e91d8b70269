// The host's side of the installer session: what the installer sets up
// before it runs a custom action and reads afterwards.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/msi/msi_api.h"

namespace zv::platform::msi {

// Opens a session; its INFO messages are appended, one UTF-8 line each, to
// `logFile` when it is not empty. Returns the install handle.
MSIHANDLE openSession(const std::string& logFile);
void closeSession(MSIHANDLE install);

// Properties in UTF-8, as the installer has them before the action runs.
void setProperty(MSIHANDLE install, const std::string& name, const std::string& value);
std::string property(MSIHANDLE install, const std::string& name);

// The properties an action set through MsiSetPropertyW, in order.
std::vector<std::pair<std::string, std::string>> propertiesSet(MSIHANDLE install);
// The INFO messages, in order.
std::vector<std::string> messages(MSIHANDLE install);

// MsiSetPropertyW refuses `name` (as in a deferred action), with 1627.
void refuseProperty(MSIHANDLE install, const std::string& name);

// Handles other than sessions still open (records an action did not close).
size_t openRecordCount();

}  // namespace zv::platform::msi
