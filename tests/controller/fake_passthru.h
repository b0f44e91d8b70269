// A scripted PassThru device for the controller-layer tests: it records
// every call, returns queued messages from ReadMsgs and can refuse any
// call on demand. It is installed into the server's binding (g_passThru).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/j2534/j2534.h"

namespace fake {

struct Call {
  std::string name;
  std::vector<unsigned long> args;        // numbers of the call
  std::vector<SCONFIG> config;            // SET_CONFIG / GET_CONFIG lists
};

struct Written {
  unsigned long channel;
  unsigned long protocol;
  unsigned long txFlags;
  std::vector<uint8_t> data;
};

struct Device {
  std::vector<Call> calls;
  std::vector<Written> writes;
  std::deque<PASSTHRU_MSG> reads;             // returned by ReadMsgs, one per call
  // Messages of one channel only, returned before `reads` by that
  // channel's ReadMsgs.
  std::map<unsigned long, std::deque<PASSTHRU_MSG>> channelReads;
  std::deque<long> writeResults;              // results of the next writes (then 0)
  long connectResult = STATUS_NOERROR;
  // Results by ioctl id, or by 0x1000 + parameter for one SET_CONFIG entry.
  std::map<unsigned long, long> ioctlResult;
  long filterResult = STATUS_NOERROR;
  bool readNoMessage = false;                 // answer NOERROR with *numMsgs = 0
  bool autoEcho = false;                      // echo every accepted write
  unsigned long nextChannel = 7;
  unsigned long vbatt = 12600;
  uint8_t keyBytes[2] = {0x08, 0x08};
  std::map<unsigned long, unsigned long> config;  // GET_CONFIG values

  int count(const std::string& name) const;
  // SET_CONFIG calls in order.
  std::vector<std::vector<SCONFIG>> setConfigs() const;
};

// Resets the device and installs it into g_passThru with an open device.
Device& install();
void uninstall();
Device& device();

// A CAN message as the device delivers it.
PASSTHRU_MSG canMessage(uint32_t id, std::vector<uint8_t> data, bool echo, bool ext29 = false);
// A K-line message.
PASSTHRU_MSG klineMessage(std::vector<uint8_t> data, unsigned long rxStatus, unsigned long timestamp);

}  // namespace fake
