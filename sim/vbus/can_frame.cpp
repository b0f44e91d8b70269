/*
 * Builds, compares, times and prints CAN frames, and converts bytes to and from hex text. The
 * timing functions build on one another: frameBits() counts the bits, the single-rate duration
 * turns them into microseconds, and the two-rate one splits the same count between two speeds.
 * Nothing here keeps state between calls.
 */
#include "sim/vbus/can_frame.h"

#include <algorithm>
#include <cstdio>

namespace zv::sim {

CanFrame CanFrame::make(uint32_t id, bool extended, const Bytes& payload)
{
    CanFrame frame;
    frame.id = id;
    frame.extended = extended;
    // Limited before the cast, or 300 bytes would wrap to a length of 44; they are cut to 64
    // instead.
    frame.length = static_cast<uint8_t>(std::min<size_t>(payload.size(), kMaxFdLength));
    frame.fd = payload.size() > kMaxClassicLength;
    std::copy_n(payload.begin(), frame.length, frame.data.begin());
    return frame;
}

bool CanFrame::sameContent(const CanFrame& other) const
{
    // Bytes past the length are ignored, and so is brs: frames differing only in the bit-rate
    // switch are equal.
    return id == other.id && extended == other.extended && fd == other.fd &&
           length == other.length && std::equal(data.begin(), data.begin() + length, other.data.begin());
}

uint32_t frameBits(const CanFrame& frame)
{
    // SOF, arbitration, control, CRC, delimiters, ACK, EOF and the 3-bit
    // inter-frame space: 47 bits for an 11-bit frame, 67 for a 29-bit one.
    // CAN FD frames are counted at the same rate with their longer CRC.
    const uint32_t overhead = frame.extended ? 67 : 47;
    // A classic 11-bit frame with 8 bytes takes 47 + 64 = 111 bits, and a 64-byte CAN FD one 47 +
    // 8 + 512 = 567.
    const uint32_t fdExtra = frame.fd ? (frame.length > 16 ? 8 : 4) : 0;
    return overhead + fdExtra + 8u * frame.length;
}

uint64_t frameDurationUs(const CanFrame& frame, uint32_t bitRate)
{
    if (bitRate == 0) {
        return 0;
    }
    // Rounded up so that back-to-back frames never exceed the bus rate.
    return (uint64_t{frameBits(frame)} * 1000000u + bitRate - 1) / bitRate;
}

uint64_t frameDurationUs(const CanFrame& frame, uint32_t bitRate, uint32_t dataBitRate)
{
    if (!frame.fd || !frame.brs || dataBitRate == 0 || bitRate == 0) {
        return frameDurationUs(frame, bitRate);
    }
    const uint64_t nominalBits = frame.extended ? 49 : 30;
    const uint64_t dataBits = frameBits(frame) - nominalBits;
    // Both parts share one denominator, so rounding up happens once. For 567 bits at 500000 and
    // 2000000 bit/s, 30 bits take 60 us and 537 take 268.5 us, giving 329.
    const uint64_t scaled = (nominalBits * dataBitRate + dataBits * bitRate) * 1000000u;
    const uint64_t divisor = uint64_t{bitRate} * dataBitRate;
    return (scaled + divisor - 1) / divisor;
}

uint8_t fdLengthFor(size_t n)
{
    static constexpr uint8_t kLengths[] = {8, 12, 16, 20, 24, 32, 48, 64};
    // 0 bytes give 8 and 9 give 12; above 64 the result is still 64, so the caller must limit n.
    for (uint8_t length : kLengths) {
        if (n <= length) {
            return length;
        }
    }
    return kMaxFdLength;
}

std::string describe(const CanFrame& frame)
{
    char head[32];
    std::snprintf(head, sizeof head, frame.extended ? "%08X [%u]" : "%03X [%u]", frame.id,
                  static_cast<unsigned>(frame.length));
    std::string text = head;
    for (uint8_t i = 0; i < frame.length; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02X", frame.data[i]);
        text += byte;
    }
    return text;
}

std::string toHex(const uint8_t* data, size_t n)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0F];
    }
    return text;
}

namespace {
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool parseHex(std::string_view text, Bytes& out)
{
    out.clear();
    // Holds the first digit of a pair, or -1 between pairs. "7E 81" gives two bytes, while "7 E"
    // stops at the blank.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '-' || c == ':' || c == '.') {
            if (high >= 0) {
                return false;  // a separator inside a byte pair
            }
            continue;
        }
        const int digit = hexDigit(c);
        if (digit < 0) {
            return false;
        }
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    // A digit left over, as in "123", fails here with 12 already in out, so out counts only after
    // true. Empty text succeeds with no bytes.
    return high < 0;
}

}  // namespace zv::sim
