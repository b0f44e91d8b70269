// ResponseList: zelvornapp's device table, kept in ascending order of the
// serial field, each entry valid until its validity after its last update.
// An expiry thread removes entries whose validity has passed. Every table
// change goes to the event log and the trace.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/socket.h>
#include <vector>

#include "device_tools/common/device_formats.h"
#include "device_tools/discovery/event_log.h"
#include "platform/clock_source.h"
#include "platform/sync.h"

namespace zv::device {

class ResponseList {
 public:
  explicit ResponseList(platform::MonotonicClock& clock = platform::systemClock());
  ~ResponseList();
  ResponseList(const ResponseList&) = delete;
  ResponseList& operator=(const ResponseList&) = delete;

  // Validity in ms, 0 takes the default. 1 when added, 0 when overwritten.
  int AddOrUpdate(const DeviceRecord& record, uint64_t validityMs);
  void ReportDevice(const DeviceRecord& record, uint16_t type, const char* heading);
  // The count; when not 0, `out` points to a snapshot of the records in
  // ascending serial order, valid until the next call.
  uint32_t GetDevices(const DeviceRecord** out);

  void SetDefaultValidity(uint64_t ms) { defaultValidityMs_ = ms; }
  uint64_t DefaultValidity() const { return defaultValidityMs_; }

  // The expiry thread.
  bool Start();
  void Stop();
  // One expiry pass: removes every entry whose validity has passed.
  void ExpirePass();

  platform::CriticalSection& Lock() { return lock_; }

 private:
  struct DeviceNode {
    DeviceRecord record;
    uint64_t validUntilMs;
  };
  void ExpireThread();

  platform::MonotonicClock& clock_;
  std::vector<DeviceNode> nodes_;
  std::vector<DeviceRecord> snapshot_;
  CEventLog log_;
  platform::Thread expiry_;
  std::atomic<bool> run_{false};
  std::atomic<uint64_t> defaultValidityMs_{10000};
  platform::CriticalSection lock_;
};

// Checks a device's 159-byte answer and enters it in `table` with the
// sender's numeric address. True when it was taken.
bool ParseDeviceResponse(const uint8_t* message, const sockaddr* sender, socklen_t senderLength,
                         size_t receivedLength, ResponseList* table, uint64_t validityMs);

}  // namespace zv::device
