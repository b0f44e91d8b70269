// One frame on the virtual CAN bus, and the helpers every bus participant
// shares: bit time on the wire and hex text for logs and scenario files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sim {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMaxStandardId = 0x7FF;
constexpr uint32_t kMaxExtendedId = 0x1FFFFFFF;
constexpr uint8_t kMaxClassicLength = 8;
constexpr uint8_t kMaxFdLength = 64;

struct CanFrame {
    uint32_t id = 0;         // 11 or 29 bits, without flag bits
    bool extended = false;   // 29-bit identifier
    bool fd = false;         // CAN FD frame
    bool brs = false;        // CAN FD bit-rate switch
    uint8_t length = 0;      // data bytes (0..8, or a CAN FD length up to 64)
    std::array<uint8_t, kMaxFdLength> data{};

    static CanFrame make(uint32_t id, bool extended, const Bytes& payload);
    Bytes payload() const { return Bytes(data.begin(), data.begin() + length); }
    bool sameContent(const CanFrame& other) const;
};

// A CAN identifier as the scenario and the ECU models name it.
struct CanId {
    uint32_t id = 0;
    bool extended = false;
    bool matches(const CanFrame& frame) const { return frame.id == id && frame.extended == extended; }
    bool operator==(const CanId&) const = default;
};

// Nominal bits a frame occupies on the wire including the inter-frame space,
// without stuff bits (the same figure the bus-load limit of a transfer uses).
uint32_t frameBits(const CanFrame& frame);

// Microseconds the frame occupies the bus at the given bit rate.
uint64_t frameDurationUs(const CanFrame& frame, uint32_t bitRate);

// The same for a bus whose CAN FD frames switch to `dataBitRate` for their
// data phase when they carry the bit-rate switch (0: no switch). The bits of
// frameBits() split into the arbitration and end part at the nominal rate
// (30 bits for an 11-bit identifier, 49 for a 29-bit one) and the rest, from
// the ESI bit to the CRC, at the data rate.
uint64_t frameDurationUs(const CanFrame& frame, uint32_t bitRate, uint32_t dataBitRate);

// Smallest CAN FD length (8, 12, 16, 20, 24, 32, 48, 64) that holds n bytes.
uint8_t fdLengthFor(size_t n);

// "7E8 [8] 10 14 62 F1 90 5A 56 53" style text for logs.
std::string describe(const CanFrame& frame);

// Hex text of bytes without separators ("0322F190").
std::string toHex(const uint8_t* data, size_t n);
inline std::string toHex(const Bytes& bytes) { return toHex(bytes.data(), bytes.size()); }

// Parses hex text; blanks, '-', ':' and '.' between byte pairs are ignored.
// Returns false for odd digit counts or other characters.
bool parseHex(std::string_view text, Bytes& out);

}  // namespace zv::sim
