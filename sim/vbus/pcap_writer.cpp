/*
 * Converts CAN frames to and from the SocketCAN record layout and writes them as a pcap capture.
 * open writes the file header, then record appends frames to a memory buffer that reaches the file
 * when it is large enough, when flushIfDue finds the interval over, or on destruction. Without an
 * open file, record does nothing.
 */
#include "sim/vbus/pcap_writer.h"

#include <cstring>

namespace zv::sim {

namespace {

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond time stamps
constexpr uint32_t kLinkTypeSocketCan = 227;
constexpr uint32_t kSnapLength = 72;
constexpr size_t kBufferLimit = 64 * 1024;

constexpr uint32_t kEffFlag = 0x80000000u;  // 29-bit identifier
constexpr uint32_t kRtrFlag = 0x40000000u;
constexpr uint32_t kErrFlag = 0x20000000u;
constexpr uint8_t kFdBrs = 0x01;
constexpr uint8_t kFdFdf = 0x04;  // marks a CAN FD frame
constexpr size_t kClassicRecord = 16;
constexpr size_t kFdRecord = 72;

// Writes in the machine's own byte order; pcap readers detect it from the magic number.
void putHost32(std::string& out, uint32_t v)
{
    char bytes[4];
    std::memcpy(bytes, &v, 4);
    out.append(bytes, 4);
}

void putHost16(std::string& out, uint16_t v)
{
    char bytes[2];
    std::memcpy(bytes, &v, 2);
    out.append(bytes, 2);
}

}  // namespace

// Builds 8 header bytes plus a data area of fixed size, 8 or 64 bytes, filled up with zeros.
// Capture files need the identifier big-endian: extended 0x18DAF110 becomes 98 DA F1 10. The
// frame's length must fit its data area.
std::string socketCanBytes(const CanFrame& frame, bool bigEndianId)
{
    std::string out;
    const uint32_t word = frame.id | (frame.extended ? kEffFlag : 0);
    if (bigEndianId) {
        out += static_cast<char>(word >> 24);
        out += static_cast<char>(word >> 16);
        out += static_cast<char>(word >> 8);
        out += static_cast<char>(word);
    } else {
        putHost32(out, word);
    }
    out += static_cast<char>(frame.length);
    out += static_cast<char>(frame.fd ? (kFdFdf | (frame.brs ? kFdBrs : 0)) : 0);
    out += '\0';
    out += '\0';
    const size_t room = frame.fd ? kMaxFdLength : kMaxClassicLength;
    std::string data(room, '\0');
    std::memcpy(data.data(), frame.data.data(), frame.length);
    out += data;
    return out;
}

bool frameFromSocketCan(const uint8_t* data, size_t size, CanFrame& out)
{
    // The record size alone decides between classic CAN and CAN FD, and it makes the fixed offsets
    // below valid.
    if (size != kClassicRecord && size != kFdRecord) {
        return false;
    }
    uint32_t word = 0;
    // Read in host order, so this is the counterpart of socketCanBytes with bigEndianId false.
    std::memcpy(&word, data, 4);
    if (word & (kRtrFlag | kErrFlag)) {
        return false;
    }
    const bool fd = size == kFdRecord;
    const uint8_t length = data[4];
    // Checked before out is touched: a refused record leaves the caller's frame as it was.
    if (length > (fd ? kMaxFdLength : kMaxClassicLength)) {
        return false;
    }
    out = CanFrame{};
    out.extended = (word & kEffFlag) != 0;
    out.id = word & (out.extended ? kMaxExtendedId : kMaxStandardId);
    out.fd = fd;
    out.brs = fd && (data[5] & kFdBrs) != 0;
    out.length = length;
    std::memcpy(out.data.data(), data + 8, length);
    return true;
}

PcapWriter::~PcapWriter()
{
    if (file_ != nullptr) {
        // buffer_ is separate from the stream's own buffer, so fclose alone would lose its
        // records.
        flush();
        std::fclose(file_);
    }
}

bool PcapWriter::open(const std::string& path, uint64_t originWallUs, std::string& error)
{
    file_ = std::fopen(path.c_str(), "wbe");
    if (file_ == nullptr) {
        error = "cannot create capture file " + path;
        return false;
    }
    originWallUs_ = originWallUs;
    std::string header;
    putHost32(header, kPcapMagic);
    putHost16(header, 2);
    putHost16(header, 4);
    putHost32(header, 0);  // time zone
    putHost32(header, 0);  // accuracy
    putHost32(header, kSnapLength);
    putHost32(header, kLinkTypeSocketCan);
    buffer_ = header;
    // Written at once, so even a capture without frames is a valid file.
    flush();
    return true;
}

void PcapWriter::record(const CanFrame& frame, uint64_t timeUs)
{
    if (file_ == nullptr) {
        return;
    }
    // Bus time counts from the origin given to open. A sum of 1,700,000,000,250,000 us is stored
    // as 1700000000 s and 250000 us.
    const uint64_t wall = originWallUs_ + timeUs;
    const std::string bytes = socketCanBytes(frame, true);
    putHost32(buffer_, static_cast<uint32_t>(wall / 1000000u));
    putHost32(buffer_, static_cast<uint32_t>(wall % 1000000u));
    putHost32(buffer_, static_cast<uint32_t>(bytes.size()));
    // Captured and original length are equal, as no record exceeds the snap length.
    putHost32(buffer_, static_cast<uint32_t>(bytes.size()));
    buffer_ += bytes;
    if (buffer_.size() >= kBufferLimit) {
        flush();
    }
}

void PcapWriter::flushIfDue(uint64_t nowUs, uint64_t intervalUs)
{
    // An empty buffer leaves lastFlushUs_ alone, so the first frame after a long pause is written
    // at the next call.
    if (!buffer_.empty() && nowUs - lastFlushUs_ >= intervalUs) {
        flush();
        lastFlushUs_ = nowUs;
    }
}

void PcapWriter::flush()
{
    if (file_ == nullptr || buffer_.empty()) {
        return;
    }
    std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    std::fflush(file_);
    buffer_.clear();
}

}  // namespace zv::sim
