/*
 * Builds and parses the discovery, mailslot and device frame messages as flat byte buffers.
 * Discovery requests and net frames are big-endian, mailslot messages little-endian, so the two
 * families use different integer helpers. Device records travel inside a device list reply, which
 * encodes them one after another behind its header. The functions keep no state; callers of the
 * pointer-based record and frame codecs must supply buffers of the full fixed size, as these check
 * no length.
 */
#include "device_tools/common/device_formats.h"

#include <algorithm>

namespace zv::device {

DiscoveryRequest BuildDiscoveryRequest(std::string_view interfaceText) {
  DiscoveryRequest r{};
  PutBE32(r.data(), kDiscoveryRequestSize);
  std::memcpy(r.data() + 4, kDeviceTag, 7);  // NUL comes from the zero fill
  std::memcpy(r.data() + 12, "000", 3);
  size_t n = std::min(interfaceText.size(), kDiscoveryInterfaceSize - 1);
  std::memcpy(r.data() + kDiscoveryInterfaceOffset, interfaceText.data(), n);
  return r;
}

void SetDiscoveryRequestTime(DiscoveryRequest& request, uint64_t seconds) {
  // The field is 8 bytes wide and ends the request (35 + 8 = 43). The mask keeps its upper four
  // bytes zero.
  PutBE64(request.data() + kDiscoveryTimeOffset, seconds & 0xFFFFFFFFu);
}

int MaskPrefixLength(uint32_t maskNetworkOrder) {
  uint32_t m = GetBE32(reinterpret_cast<const uint8_t*>(&maskNetworkOrder));
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n)) != 0) ++n;
  return n;
}

void EncodeDeviceRecord(const DeviceRecord& rec, uint8_t* out) {
  size_t off = 0;
  // Forces the last byte of the field to NUL, so a field filled to the end loses its last
  // character. The shared offset makes the order of the calls the wire layout: type at 0, serial
  // 9, status 18, clip 24, alias 28, ipv4 54, ipv6 73, end 123.
  auto put = [&](const char* field, size_t size) {
    std::memcpy(out + off, field, size);
    out[off + size - 1] = 0;
    off += size;
  };
  put(rec.type, sizeof(rec.type));
  put(rec.serial, sizeof(rec.serial));
  put(rec.status, sizeof(rec.status));
  put(rec.clip, sizeof(rec.clip));
  put(rec.alias, sizeof(rec.alias));
  put(rec.ipv4, sizeof(rec.ipv4));
  put(rec.ipv6, sizeof(rec.ipv6));
}

DeviceRecord DecodeDeviceRecord(const uint8_t* in) {
  DeviceRecord rec{};
  size_t off = 0;
  // Must be called in the same order as put in EncodeDeviceRecord. The forced NUL keeps every
  // field a terminated string whatever bytes arrived.
  auto get = [&](char* field, size_t size) {
    std::memcpy(field, in + off, size);
    field[size - 1] = 0;
    off += size;
  };
  get(rec.type, sizeof(rec.type));
  get(rec.serial, sizeof(rec.serial));
  get(rec.status, sizeof(rec.status));
  get(rec.clip, sizeof(rec.clip));
  get(rec.alias, sizeof(rec.alias));
  get(rec.ipv4, sizeof(rec.ipv4));
  get(rec.ipv6, sizeof(rec.ipv6));
  return rec;
}

namespace {
void appendLE32(std::vector<uint8_t>& v, uint32_t value) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
}  // namespace

std::vector<uint8_t> BuildMailslotRequest(std::string_view replyName, std::string_view command) {
  std::vector<uint8_t> m;
  m.reserve(kMailslotRequestHeader + command.size() + 1);
  // The total counts the header, the command and its NUL: a 7-character command gives 140 + 7 + 1
  // = 148.
  appendLE32(m, static_cast<uint32_t>(kMailslotRequestHeader + command.size() + 1));
  appendLE32(m, kMailslotRequestType);
  size_t units = std::min(replyName.size(), kMailslotNameUnits - 1);
  // Writes all 64 units, zero-padded, so the command length stays at offset 136 and the command at
  // 140. At most 63 characters are copied, which leaves a NUL unit.
  for (size_t i = 0; i < kMailslotNameUnits; ++i) {
    m.push_back(i < units ? static_cast<uint8_t>(replyName[i]) : 0);
    m.push_back(0);
  }
  appendLE32(m, static_cast<uint32_t>(command.size() + 1));
  m.insert(m.end(), command.begin(), command.end());
  m.push_back(0);
  return m;
}

std::optional<std::string> MailslotRequestReplyName(const uint8_t* message, size_t size) {
  std::string name;
  for (size_t i = 0; i < kMailslotNameUnits; ++i) {
    size_t off = kMailslotNameOffset + 2 * i;
    // Checked per unit, so a short message is still accepted when its name ends before the cut.
    if (off + 2 > size) return std::nullopt;
    uint16_t unit = static_cast<uint16_t>(message[off] | (message[off + 1] << 8));
    if (unit == 0) return name;
    if (unit < 0x20 || unit > 0x7E) return std::nullopt;
    name.push_back(static_cast<char>(unit));
  }
  return std::nullopt;
}

std::vector<uint8_t> BuildTextReply(uint32_t type, std::string_view text) {
  std::vector<uint8_t> r;
  r.reserve(kMailslotReplyHeader + text.size() + 1);
  // For the text "1.0" the total is 12 + 3 + 1 = 16 and the text length field is 4, NUL included.
  appendLE32(r, static_cast<uint32_t>(kMailslotReplyHeader + text.size() + 1));
  appendLE32(r, type);
  appendLE32(r, static_cast<uint32_t>(text.size() + 1));
  r.insert(r.end(), text.begin(), text.end());
  r.push_back(0);
  return r;
}

std::vector<uint8_t> BuildDeviceListReply(const DeviceRecord* records, size_t count) {
  std::vector<uint8_t> r;
  r.reserve(kMailslotReplyHeader + kDeviceRecordSize * count);
  appendLE32(r, static_cast<uint32_t>(kMailslotReplyHeader + kDeviceRecordSize * count));
  appendLE32(r, kReplyDevices);
  // Here the third header word is a number of records, not of bytes. Two records make 12 + 2 * 123
  // = 258 bytes; none leaves the bare header.
  appendLE32(r, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    uint8_t rec[kDeviceRecordSize];
    EncodeDeviceRecord(records[i], rec);
    r.insert(r.end(), rec, rec + kDeviceRecordSize);
  }
  return r;
}

NetFrameBytes EncodeNetFrame(const NET_FRAME& f) {
  NetFrameBytes b{};
  PutBE32(b.data(), f.length);
  PutBE32(b.data() + 4, f.id);
  PutBE32(b.data() + 8, f.parameter);
  std::memcpy(b.data() + 12, f.payload.data(), f.payload.size());
  return b;
}

NET_FRAME DecodeNetFrame(const uint8_t* bytes) {
  NET_FRAME f;
  f.length = GetBE32(bytes);
  f.id = GetBE32(bytes + 4);
  f.parameter = GetBE32(bytes + 8);
  std::memcpy(f.payload.data(), bytes + 12, f.payload.size());
  return f;
}

NET_FRAME MakeTextFrame(uint32_t id, uint32_t parameter, std::string_view text) {
  NET_FRAME f;
  f.id = id;
  f.parameter = parameter;
  // The payload starts zeroed, so the bytes after the copied text, at most 79, end it with a NUL.
  // The length keeps its default of 175 however short the text is.
  size_t n = std::min<size_t>(text.size(), 80 - 1);
  std::memcpy(f.payload.data(), text.data(), n);
  return f;
}

}  // namespace zv::device
