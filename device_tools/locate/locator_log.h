// The locator's log: every message becomes one text line that goes to the
// debugger output and to the one handler the diagnostic application may
// register, with a level character ('e', 'w', 'i', 't').
#pragma once

#include <cstdint>

#include "device_tools/locate/zelvornlocate.h"

namespace zv::locate {

void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The form that returns TRUE, so that a caller can log and return at once.
int LogTraceTrue(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One given text through "%s"; returns TRUE.
int LogTraceText(const char* text);
// The wide-format form of the original: no newline is appended (its formats
// end in one themselves). Text is UTF-8 here. Returns TRUE.
int LogTraceW(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The last state logged by one state logger. Each locked device keeps its
// own, so that two devices in different states do not log each other's
// state on every pass.
struct StateMemory {
  int lastDevice = -1;
  int lastUpdate = -1;
};
// Log the state's name when it differs from the last one of its kind; true
// when a line was logged.
bool LogDeviceState(StateMemory& memory, int state);
bool LogUpdateState(StateMemory& memory, int state);
const char* DeviceStateName(int state);
const char* UpdateStateName(int state);

// Stores the handler (null switches it off); the second argument is not
// used. Returns 0.
uint32_t RegisterLogHandler(LOG_HANDLER handler, uint32_t reserved);
// Drops the handler when the library is unloaded.
void ClearLogHandler();

}  // namespace zv::locate
