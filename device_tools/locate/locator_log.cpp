/*
 * Turns printf-style messages and state changes into text lines and hands each one first to the
 * debugger output and then to the registered handler, if there is one. The message functions
 * differ in level character and in whether a newline is added; they format first and take the lock
 * only to deliver. The state loggers compare against the caller's memory under the same lock and
 * write only when the number has changed. Lock, handler and context live in one static object
 * built on first use, so no set-up call is needed.
 */
#include "device_tools/locate/locator_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/debug_output.h"
#include "platform/sync.h"

namespace zv::locate {

namespace {

// The handler runs inside the lock; it may log again on the same thread,
// hence a recursive lock.
struct LogControl {
  platform::CriticalSection lock;
  LOG_HANDLER handler = nullptr;
  uint32_t context = 0;
};

// Built in static storage on first use and never destroyed: threads that
// log while the library is being unloaded must still find it, and it holds
// no heap memory that would outlive an unload.
LogControl& control() {
  alignas(LogControl) static unsigned char storage[sizeof(LogControl)];
  // The initialiser of a local static runs once even when several threads arrive together, so the
  // object is constructed exactly once.
  static LogControl* c = new (storage) LogControl;
  return *c;
}

void emit(int level, char* line) {
  LogControl& c = control();
  platform::CriticalSectionLock g(c.lock);
  platform::debugOutput(line);
  if (c.handler != nullptr) c.handler(c.context, level, line);
}

// Formats outside the lock; a line that cannot be allocated is dropped.
__attribute__((format(printf, 3, 0))) void logLine(int level, bool appendNewline, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It uses up the copy, because a va_list cannot be read a second
  // time and the real pass below needs `args`.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return;
  // Two spare bytes hold a newline and the final NUL: for "abc" n is 3, five bytes are allocated,
  // and the newline goes to index 3 and the NUL to index 4.
  char* line = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 2));
  if (line == nullptr) return;
  std::vsnprintf(line, static_cast<size_t>(n) + 1, format, args);
  if (appendNewline && (n == 0 || line[n - 1] != '\n')) {
    line[n] = '\n';
    line[n + 1] = '\0';
  }
  emit(level, line);
  std::free(line);
}

constexpr const char* kDeviceStates[] = {
    "ESTATE_DEVICE_NORMAL\n",
    "ESTATE_DEVICE_ERROR\n",
    "ESTATE_DEVICE_IMAGE_UPDATE_START\n",
    "ESTATE_DEVICE_IMAGE_UPDATE_PROCESS\n",
    "ESTATE_DEVICE_IMAGE_REBOOT\n",
    "ESTATE_DEVICE_IMAGE_WAIT_FOR_SYSTEM_ALIVE\n",
    "ESTATE_DEVICE_MODULE_UPDATE\n",
    "ESTATE_DEVICE_MODULE_UPDATE_PROCESS\n",
};
constexpr const char* kUpdateStates[] = {
    "ESTATE_UPDATE_IDLE\n",           "ESTATE_UPDATE_ERROR\n",
    "ESTATE_UPDATE_IMAGE_START\n",    "ESTATE_UPDATE_IMAGE_PROGRESS\n",
    "ESTATE_UPDATE_IMAGE_REBOOT\n",   "ESTATE_UPDATE_MODULE_START\n",
    "ESTATE_UPDATE_MODULE_PROGRESS\n",
};
constexpr const char* kUnknownState = "ERROR UNKNOWN STATE\n";

// Compares numbers, not names: going from 9 to 12 logs the unknown text twice. The memory starts
// at -1, so a first state of -1 logs nothing.
bool logState(int& last, int state, const char* name) {
  LogControl& c = control();
  platform::CriticalSectionLock g(c.lock);
  if (state == last) return false;
  last = state;
  platform::debugOutput("\n");
  platform::debugOutput(name);
  if (c.handler != nullptr) c.handler(c.context, 't', name);
  return true;
}

}  // namespace

// A macro, because va_start must run in the variadic function itself; that function's last named
// parameter must be called `format`.
#define ZV_LOG_BODY(level, newline)   \
  va_list args;                       \
  va_start(args, format);             \
  logLine(level, newline, format, args); \
  va_end(args)

void LogError(const char* format, ...) { ZV_LOG_BODY('e', true); }
void LogWarning(const char* format, ...) { ZV_LOG_BODY('w', true); }
void LogInfo(const char* format, ...) { ZV_LOG_BODY('i', true); }
void LogTrace(const char* format, ...) { ZV_LOG_BODY('t', true); }
int LogTraceTrue(const char* format, ...) {
  ZV_LOG_BODY('t', true);
  return 1;
}
int LogTraceW(const char* format, ...) {
  ZV_LOG_BODY('t', false);
  return 1;
}
#undef ZV_LOG_BODY

int LogTraceText(const char* text) {
  LogTrace("%s", text);
  return 1;
}

const char* DeviceStateName(int state) {
  // The bound is a literal, so it has to change together with the table.
  return state >= 0 && state < 8 ? kDeviceStates[state] : kUnknownState;
}
const char* UpdateStateName(int state) {
  return state >= 0 && state < 7 ? kUpdateStates[state] : kUnknownState;
}

bool LogDeviceState(StateMemory& memory, int state) {
  return logState(memory.lastDevice, state, DeviceStateName(state));
}
bool LogUpdateState(StateMemory& memory, int state) {
  return logState(memory.lastUpdate, state, UpdateStateName(state));
}

uint32_t RegisterLogHandler(LOG_HANDLER handler, uint32_t /*reserved*/) {
  LogControl& c = control();
  // Handlers run under this lock, so once it is taken no other thread is still inside the old
  // handler.
  platform::CriticalSectionLock g(c.lock);
  c.handler = handler;
  c.context = 0;
  return 0;
}

void ClearLogHandler() { RegisterLogHandler(nullptr, 0); }

}  // namespace zv::locate
