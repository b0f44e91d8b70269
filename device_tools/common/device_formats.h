// The wire formats between the PC and the Zelvorn device and between
// zelvornapp and its mailslot clients. Every field is encoded byte by byte
// at its offset; nothing is overlaid on a struct.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::device {

// UDP discovery and the device's command port.
inline constexpr uint16_t kDevicePort = 7403;
inline constexpr const char* kRequestGroup = "239.255.1.1";
inline constexpr const char* kAnswerGroup = "239.255.1.2";
inline constexpr const char* kDeviceTag = "Zelvorn";

// ---- byte codecs -------------------------------------------------------
inline uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void PutBE64(uint8_t* p, uint64_t v) {
  PutBE32(p, static_cast<uint32_t>(v >> 32));
  PutBE32(p + 4, static_cast<uint32_t>(v));
}
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
// Copies at most `max` bytes of `src` up to its first NUL into `dst`.
inline void CopyTextField(char* dst, const uint8_t* src, size_t max) {
  size_t n = 0;
  while (n < max && src[n] != 0) ++n;
  std::memcpy(dst, src, n);
}

// ---- DiscoveryRequest (43 bytes) -----------------------------------------
inline constexpr size_t kDiscoveryRequestSize = 43;
inline constexpr size_t kDiscoveryInterfaceOffset = 16;
inline constexpr size_t kDiscoveryInterfaceSize = 19;
inline constexpr size_t kDiscoveryTimeOffset = 35;
using DiscoveryRequest = std::array<uint8_t, kDiscoveryRequestSize>;

// Length, tag, "000" and the interface text "a.b.c.d/nn" (cut to 18 chars).
DiscoveryRequest BuildDiscoveryRequest(std::string_view interfaceText);
void SetDiscoveryRequestTime(DiscoveryRequest& request, uint64_t localEpochSeconds);
// Number of leading one bits of a net mask in network order.
int MaskPrefixLength(uint32_t maskNetworkOrder);

// ---- DeviceResponse (159 bytes) -------------------------------------------
inline constexpr size_t kDeviceResponseSize = 159;
namespace response {
inline constexpr size_t kType = 4, kTypeSize = 8;
inline constexpr size_t kMarker = 12;
inline constexpr size_t kIpv4 = 16, kIpv4Size = 19;
inline constexpr size_t kStatus = 35, kStatusSize = 5;
inline constexpr size_t kSerial = 40, kSerialSize = 8;
inline constexpr size_t kClip = 48, kClipSize = 3;
inline constexpr size_t kAlias = 51, kAliasSize = 25;
}  // namespace response

// ---- DeviceRecord (123 bytes) ---------------------------------------------
inline constexpr size_t kDeviceRecordSize = 123;
struct DeviceRecord {
  char type[9];
  char serial[9];
  char status[6];
  char clip[4];
  char alias[26];
  char ipv4[19];
  char ipv6[50];
};
// Every field ends in a NUL; the layout of the record on the wire.
void EncodeDeviceRecord(const DeviceRecord& record, uint8_t* out);
DeviceRecord DecodeDeviceRecord(const uint8_t* in);

// ---- MailslotRequest / MailslotReply (little-endian) -----------------------
inline constexpr size_t kMailslotRequestHeader = 140;  // command starts here
inline constexpr size_t kMailslotNameOffset = 8;
inline constexpr size_t kMailslotNameUnits = 64;        // UTF-16 units
inline constexpr uint32_t kMailslotRequestType = 1;
inline constexpr uint32_t kReplyError = 0;
inline constexpr uint32_t kReplyVersion = 2;
inline constexpr uint32_t kReplyDevices = 3;
inline constexpr size_t kMailslotReplyHeader = 12;

// A type-1 request: reply slot name (ASCII, at most 63 characters) and the
// command with its NUL.
std::vector<uint8_t> BuildMailslotRequest(std::string_view replyName, std::string_view command);
// The reply name of a request whose name field lies inside `size` bytes:
// the UTF-16LE text up to its NUL. nullopt when the field has no NUL, is cut
// off, or holds a unit outside printable ASCII.
std::optional<std::string> MailslotRequestReplyName(const uint8_t* message, size_t size);
// A reply of type 0 or 2 carrying `text` with its NUL.
std::vector<uint8_t> BuildTextReply(uint32_t type, std::string_view text);
// A type-3 reply with `count` records.
std::vector<uint8_t> BuildDeviceListReply(const DeviceRecord* records, size_t count);

// ---- NET_FRAME (175 bytes, big-endian) ---------------------------------------
inline constexpr size_t kNetFrameSize = 175;
inline constexpr size_t kNetFramePayload = 163;
inline constexpr uint32_t kReplySuccess = 0x80000000u;
inline constexpr uint32_t kReplyRefused = 0x40000000u;
inline constexpr uint32_t kCommandDeviceStatus = 6;

struct NET_FRAME {
  uint32_t length = kNetFrameSize;
  uint32_t id = 0;
  uint32_t parameter = 0;
  std::array<uint8_t, kNetFramePayload> payload{};
};
using NetFrameBytes = std::array<uint8_t, kNetFrameSize>;
NetFrameBytes EncodeNetFrame(const NET_FRAME& frame);
NET_FRAME DecodeNetFrame(const uint8_t* bytes);
// A request frame whose payload is `text` and its NUL (text cut to 80 chars).
NET_FRAME MakeTextFrame(uint32_t id, uint32_t parameter, std::string_view text);

}  // namespace zv::device
