// zelvornapp's side of the mailslot pair for the locator's tests: answers
// every GETINFO with the records it was given.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "device_tools/common/device_formats.h"
#include "device_tools/locate/mailslot_client.h"
#include "platform/mailslot.h"

namespace zv::test {

// Serves the request slot from one thread for as long as the object lives. The records are fixed
// at construction, so a test that needs other records needs another object.
class FakeDiscovery {
 public:
  explicit FakeDiscovery(std::vector<device::DeviceRecord> records) : records_(std::move(records)) {
    ok_ = slot_.create(locate::kRequestSlot, 0600, 20) == 0;
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeDiscovery() {
    // The loop looks at the flag only between reads, so the join waits for the current read to
    // return.
    run_ = false;
    thread_.join();
  }
  bool ok() const { return ok_; }

  static device::DeviceRecord Record(const char* type, const char* serial, const char* ipv4,
                                     const char* status = "00100") {
    device::DeviceRecord r{};
    put(r.type, sizeof(r.type), type);
    put(r.serial, sizeof(r.serial), serial);
    put(r.status, sizeof(r.status), status);
    put(r.ipv4, sizeof(r.ipv4), ipv4);
    return r;
  }

 private:
  // Copies at most size - 1 bytes and writes no terminator, relying on Record() having zeroed the
  // field: a 12-character text in a 9-byte field keeps 8 characters and the zero after them.
  static void put(char* field, size_t size, const char* text) {
    size_t n = std::min(std::strlen(text), size - 1);
    std::memcpy(field, text, n);
  }
  void loop() {
    std::vector<uint8_t> buf(4096);
    // Encoded once before the loop, so each request gets the same bytes.
    auto reply = device::BuildDeviceListReply(records_.data(), records_.size());
    while (run_) {
      size_t got = 0;
      if (slot_.read(buf.data(), buf.size(), &got) != 0) continue;
      auto name = device::MailslotRequestReplyName(buf.data(), got);
      platform::MailslotClient out;
      // A request without a usable reply name, or whose reply slot cannot be opened, gets no
      // answer.
      if (name && out.open(*name) == 0) out.write(reply.data(), reply.size());
    }
  }
  std::vector<device::DeviceRecord> records_;
  platform::MailslotServer slot_;
  std::atomic<bool> run_{true};
  bool ok_ = false;
  std::thread thread_;
};

}  // namespace zv::test
