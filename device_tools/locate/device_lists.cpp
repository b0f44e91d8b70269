/*
 * Converts device records into the two list forms given to callers. The old form is a vector of
 * fixed-width structures, limited to Zelvorn devices with an IPv4 address. The new form is a
 * single allocation of pointers, entries with tagged values, and texts, and it can hold devices of
 * all types. For the new form textsOf decides which fields appear, both when the block is measured
 * and when it is filled.
 */
#include "device_tools/locate/device_lists.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zv::locate {

namespace {

bool isZelvorn(const device::DeviceRecord& r) { return std::strcmp(r.type, device::kDeviceTag) == 0; }

// Copies the NUL-terminated `text` into a field of `width` bytes: at most
// width - 1 characters and a NUL, so that a caller may read every field as a
// C string. Longer texts are cut; the full ones are in the new-format list.
void putField(char* field, size_t width, const char* text) {
  std::memset(field, 0, width);
  std::memcpy(field, text, strnlen(text, width - 1));
}

struct Text {
  uint16_t tag;
  const char* text;
};

// The texts of one record in block order; empty optional fields left out.
size_t textsOf(const device::DeviceRecord& r, Text* out) {
  // Type, serial and status are always present and four more are optional, so out needs room for
  // seven. The pointers lead into the record itself, which must outlive them.
  size_t n = 0;
  out[n++] = {ZV_TAG_TYPE, r.type};
  out[n++] = {ZV_TAG_SERIAL, r.serial};
  if (r.ipv4[0] != 0) out[n++] = {ZV_TAG_IPV4, r.ipv4};
  if (r.ipv6[0] != 0) out[n++] = {ZV_TAG_IPV6, r.ipv6};
  out[n++] = {ZV_TAG_STATUS, r.status};
  if (r.clip[0] != 0) out[n++] = {ZV_TAG_CLIP, r.clip};
  if (r.alias[0] != 0) out[n++] = {ZV_TAG_ALIAS, r.alias};
  return n;
}

}  // namespace

DeviceResponse ToDeviceResponse(const device::DeviceRecord& r) {
  DeviceResponse d;
  // Clears the bytes that no field below writes, so no stack contents reach the caller.
  std::memset(&d, 0, sizeof(d));
  // The length is stored in big-endian order, whatever the host uses.
  device::PutBE32(d.length, device::kDeviceResponseSize);
  putField(d.type, sizeof(d.type), r.type);
  putField(d.marker, sizeof(d.marker), "100");
  putField(d.ipv4, sizeof(d.ipv4), r.ipv4);
  putField(d.status, sizeof(d.status), r.status);
  putField(d.serial, sizeof(d.serial), r.serial);
  putField(d.clip, sizeof(d.clip), r.clip);
  putField(d.alias, sizeof(d.alias), r.alias);
  return d;
}

std::vector<DeviceResponse> BuildOldDeviceList(const std::vector<device::DeviceRecord>& records) {
  std::vector<DeviceResponse> list;
  for (const auto& r : records) {
    // A device known only by its IPv6 address is left out, as ToDeviceResponse fills in no such
    // address; the new form does list it.
    if (isZelvorn(r) && r.ipv4[0] != 0) list.push_back(ToDeviceResponse(r));
  }
  return list;
}

NEW_DEVICE_ENTRY** BuildNewDeviceBlock(const std::vector<device::DeviceRecord>& records, bool allTypes) {
  std::vector<const device::DeviceRecord*> chosen;
  for (const auto& r : records) {
    if (allTypes || isZelvorn(r)) chosen.push_back(&r);
  }
  // Sized for the most textsOf can write; a further tag there needs a larger array here.
  Text texts[7];
  size_t entryBytes = 0;
  size_t textBytes = 0;
  for (const auto* r : chosen) {
    size_t n = textsOf(*r, texts);
    // The extra pair is the end mark. A device with just an IPv4 address beside the fixed fields
    // has four texts and takes five pairs.
    entryBytes += sizeof(NEW_DEVICE_ENTRY) + (n + 1) * sizeof(DEVICE_TAG_VALUE);
    for (size_t i = 0; i < n; ++i) textBytes += std::strlen(texts[i].text) + 1;
  }
  // One pointer more than there are devices, for the closing null.
  size_t pointerBytes = (chosen.size() + 1) * sizeof(NEW_DEVICE_ENTRY*);
  auto* block = static_cast<uint8_t*>(std::malloc(pointerBytes + entryBytes + textBytes));
  if (block == nullptr) return nullptr;

  auto** pointers = reinterpret_cast<NEW_DEVICE_ENTRY**>(block);
  uint8_t* entryAt = block + pointerBytes;
  // The texts lie behind all entries, so their odd lengths cannot disturb the alignment of the
  // structures.
  char* textAt = reinterpret_cast<char*>(block + pointerBytes + entryBytes);
  for (size_t d = 0; d < chosen.size(); ++d) {
    // Must yield the same texts as in the measuring loop, or the entries and texts would overrun
    // their areas.
    size_t n = textsOf(*chosen[d], texts);
    auto* entry = reinterpret_cast<NEW_DEVICE_ENTRY*>(entryAt);
    auto* pairs = reinterpret_cast<DEVICE_TAG_VALUE*>(entryAt + sizeof(NEW_DEVICE_ENTRY));
    pointers[d] = entry;
    for (size_t i = 0; i < n; ++i) {
      size_t len = std::strlen(texts[i].text) + 1;
      std::memcpy(textAt, texts[i].text, len);
      std::memset(&pairs[i], 0, sizeof(pairs[i]));
      pairs[i].tag = texts[i].tag;
      pairs[i].value = textAt;
      // The entry's type and serial share the text of their pair instead of having a copy. Both
      // are set for every entry, since textsOf always supplies these two tags.
      if (texts[i].tag == ZV_TAG_TYPE) entry->type = textAt;
      if (texts[i].tag == ZV_TAG_SERIAL) entry->serial = textAt;
      textAt += len;
    }
    // A zeroed pair closes the device's list of values.
    std::memset(&pairs[n], 0, sizeof(pairs[n]));
    entryAt += sizeof(NEW_DEVICE_ENTRY) + (n + 1) * sizeof(DEVICE_TAG_VALUE);
  }
  // With no device chosen the block holds just this null pointer, so an empty list differs from a
  // failed allocation, which returns null.
  pointers[chosen.size()] = nullptr;
  return pointers;
}

}  // namespace zv::locate
