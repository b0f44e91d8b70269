/*
 * Formats log text and sends it either to the client or to the debugger output. LOG_HexDump and
 * LogCANData build their lines and pass them to LOG_Printf, which cuts the text to LOG_MAX_TEXT;
 * queueLogLine then stamps it with the local time and puts it into the client channel. The log
 * switch and the replaceable time source are plain globals shared by these functions. DBG_Printf
 * uses neither of them.
 */
#include "protocol_server/engine/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/debug_output.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/i2s.h"

uint8_t LOG_ubLogSwitch = 0;

namespace {

// localtime_r is called only for the zone offset. At one hour east of UTC, 3600 is added, so the
// seconds read as local wall time when decoded as if they were UTC.
void systemLocalTime(uint32_t* seconds, uint32_t* millis) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  time_t t = ts.tv_sec;
  localtime_r(&t, &local);
  // tm_gmtoff already holds the zone difference and daylight saving time.
  *seconds = static_cast<uint32_t>(static_cast<int64_t>(t) + local.tm_gmtoff);
  *millis = static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

LOG_LOCAL_TIME_SOURCE g_localTime = systemLocalTime;

void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Body: type 9, a zero byte, seconds (bytes 2-5), microseconds (bytes 6-9), both big-endian, then
// the text and its NUL. A text of 5 characters gives 16 bytes. The length must not exceed
// LOG_MAX_TEXT, for which the buffer is sized.
void queueLogLine(const char* text, size_t length) {
  uint8_t body[10 + LOG_MAX_TEXT + 1];
  uint32_t seconds = 0;
  uint32_t millis = 0;
  LOG_vGetLocalTime(&seconds, &millis);
  body[0] = 9;
  body[1] = 0;
  putU32(body + 2, seconds);
  putU32(body + 6, millis * 1000u);
  std::memcpy(body + 10, text, length);
  body[10 + length] = 0;
  i2sPutDataChunk(&i2sClientChannel, static_cast<int32_t>(11 + length), body);
}

}  // namespace

void LOG_vSetLocalTimeSource(LOG_LOCAL_TIME_SOURCE source) {
  g_localTime = source != nullptr ? source : systemLocalTime;
}

void LOG_vGetLocalTime(uint32_t* seconds, uint32_t* millis) { g_localTime(seconds, millis); }

void LOG_Printf(uint8_t send, const char* format, ...) {
  if (send == 0) return;
  char text[LOG_MAX_TEXT + 1];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had, not what was stored: 500 has to
  // become 199 here.
  size_t length = static_cast<size_t>(n) > LOG_MAX_TEXT ? LOG_MAX_TEXT : static_cast<size_t>(n);
  queueLogLine(text, length);
}

void LOG_HexDump(const char* title, const uint8_t* bytes, uint32_t count) {
  if (LOG_ubLogSwitch == 0) return;
  if (title == nullptr) title = "";
  if (count == 0 || bytes == nullptr) {
    LOG_Printf(LOG_ubLogSwitch, "%sno data", title);
    return;
  }
  for (uint32_t offset = 0; offset < count; offset += 16) {
    // Room for seven offset digits and the colon, 16 groups of three characters, and the NUL.
    char line[8 + 16 * 3 + 1];
    int used = std::snprintf(line, sizeof line, "%04x:", offset);
    for (uint32_t i = offset; i < count && i < offset + 16; ++i) {
      used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), " %02X", bytes[i]);
    }
    LOG_Printf(LOG_ubLogSwitch, "%s%s", title, line);
  }
}

void LogCANData(const char* text, uint8_t lengthByte, const PROT_CHANNEL* channel,
                const uint8_t* bytes) {
  if (LOG_ubLogSwitch == 0) return;
  int index = channel != nullptr ? channel->index : 0;
  if (text == nullptr) text = "";
  if (std::strlen(text) > 40) {
    LOG_Printf(LOG_ubLogSwitch, "%d LogCANData transmitted string is to long !", index);
    return;
  }
  // The top bit is not part of the length: 0x88 means 8 bytes.
  unsigned length = lengthByte & 0x7Fu;
  char line[LOG_MAX_TEXT + 1];
  int used = std::snprintf(line, sizeof line, "%d %s len: (%u)", index, text, length);
  for (unsigned i = 0; i < length && bytes != nullptr; ++i) {
    // snprintf returns the untruncated length, so a full line ends the loop before the remaining
    // size could wrap.
    if (used >= static_cast<int>(sizeof line) - 1) break;
    used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), " %02X", bytes[i]);
  }
  LOG_Printf(LOG_ubLogSwitch, "%s", line);
}

void DBG_Printf(const char* format, ...) {
  // Callers report a failure's errno after its debugger line.
  const int savedErrno = errno;
  char text[1000];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  zv::platform::debugOutput(text);
  errno = savedErrno;
}
