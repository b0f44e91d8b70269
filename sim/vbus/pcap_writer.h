// Capture of the virtual bus in a pcap file of link type 227
// (LINKTYPE_CAN_SOCKETCAN), which tshark and Wireshark decode. Records are
// buffered and written in batches, so a polling tester pays nothing for the
// capture; the file is complete once flush() ran or the writer is gone.
#pragma once

#include "sim/vbus/can_frame.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace zv::sim {

class PcapWriter {
public:
    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Creates (truncates) the file and writes the file header. Frame times
    // are simulated microseconds counted from `originWallUs` (wall clock).
    bool open(const std::string& path, uint64_t originWallUs, std::string& error);
    bool isOpen() const { return file_ != nullptr; }

    void record(const CanFrame& frame, uint64_t timeUs);
    // Writes buffered records when the last write is `intervalUs` old.
    void flushIfDue(uint64_t nowUs, uint64_t intervalUs = 200000);
    void flush();

private:
    std::FILE* file_ = nullptr;
    std::string buffer_;
    uint64_t originWallUs_ = 0;
    uint64_t lastFlushUs_ = 0;
};

// The 16-byte (classic) or 72-byte (CAN FD) SocketCAN record of a frame, with
// the identifier word in the given byte order.
std::string socketCanBytes(const CanFrame& frame, bool bigEndianId);

// The inverse for datagrams from outside peers; false for other sizes,
// remote and error frames, and lengths past the frame's size.
bool frameFromSocketCan(const uint8_t* data, size_t size, CanFrame& out);

}  // namespace zv::sim
