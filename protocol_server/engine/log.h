// Log lines to the client (server message type 9), the hex dump of the
// K-line layers, the CAN frame line of TP1.6 and TP2.0, and the debugger
// output of the server's own messages.
#pragma once

#include <cstdint>

struct PROT_CHANNEL;

// The client's log switch; 0 at start, set by control command 0x85.
extern uint8_t LOG_ubLogSwitch;

// Formats a log line and queues it for the client (not flushed) when
// `send` is nonzero. Callers pass the log switch as `send`.
void LOG_Printf(uint8_t send, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Only while the log switch is on: `bytes` in lines of 16.
void LOG_HexDump(const char* title, const uint8_t* bytes, uint32_t count);

// One CAN frame of the TP1.6 and TP2.0 layers; `lengthByte`'s lower 7 bits
// are the data length.
void LogCANData(const char* text, uint8_t lengthByte, const PROT_CHANNEL* channel,
                const uint8_t* bytes);

// Formatted text of at most 999 characters to the debugger output.
void DBG_Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The local wall time as log lines carry it: seconds (the run-time
// library's time shifted by the local UTC offset) and the milliseconds of
// that second. Tests may install their own source (nullptr restores).
using LOG_LOCAL_TIME_SOURCE = void (*)(uint32_t* seconds, uint32_t* millis);
void LOG_vSetLocalTimeSource(LOG_LOCAL_TIME_SOURCE source);
void LOG_vGetLocalTime(uint32_t* seconds, uint32_t* millis);

// Longest text of one log line.
constexpr int LOG_MAX_TEXT = 199;
