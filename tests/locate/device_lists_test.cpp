// The two device-list formats built from zelvornapp's records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device_tools/locate/device_lists.h"

namespace zv::locate {
namespace {

// Feeds hand-made records to the old and new list builders and checks the memory they hand back.
// The old format is a packed structure of fixed-width text fields, so those tests measure offsets,
// widths and cut texts. The new format is one heap block: an array of entry pointers ended by
// null, each entry a header followed by tag and value pairs, which tagsOf walks. A single
// std::free releases a whole new-format block, so entries and their texts must not be used after
// it.
device::DeviceRecord record(const char* type, const char* serial, const char* ipv4, const char* ipv6 = "",
                            const char* clip = "", const char* alias = "", const char* status = "00100") {
  device::DeviceRecord r{};
  std::strncpy(r.type, type, sizeof(r.type) - 1);
  std::strncpy(r.serial, serial, sizeof(r.serial) - 1);
  std::strncpy(r.status, status, sizeof(r.status) - 1);
  std::strncpy(r.clip, clip, sizeof(r.clip) - 1);
  std::strncpy(r.alias, alias, sizeof(r.alias) - 1);
  std::strncpy(r.ipv4, ipv4, sizeof(r.ipv4) - 1);
  std::strncpy(r.ipv6, ipv6, sizeof(r.ipv6) - 1);
  return r;
}

TEST(OldDeviceList, OnlyZelvornWithAnAddress) {
  // The first record fails for its missing IPv4 address and the second for its type, so just the
  // third comes through. A builder that tested one condition alone would return two entries.
  std::vector<device::DeviceRecord> recs = {record("Zelvorn", "00000001", ""),
                                            record("Other", "00000002", "10.0.0.2"),
                                            record("Zelvorn", "1234567", "10.0.0.3", "", "C1", "Bench")};
  auto list = BuildOldDeviceList(recs);
  ASSERT_EQ(list.size(), 1u);
  const DeviceResponse& d = list[0];
  // The length is stored big-endian, so it has to be decoded before it is compared with a host
  // number.
  EXPECT_EQ(device::GetBE32(d.length), 159u);
  EXPECT_STREQ(d.type, "Zelvorn");
  EXPECT_STREQ(d.marker, "100");
  EXPECT_STREQ(d.ipv4, "10.0.0.3");
  EXPECT_STREQ(d.status, "0010");
  EXPECT_STREQ(d.serial, "1234567");
  EXPECT_STREQ(d.clip, "C1");
  EXPECT_STREQ(d.alias, "Bench");
  for (char c : d.reserved1) EXPECT_EQ(c, 0);
  for (char c : d.reserved2) EXPECT_EQ(c, 0);
  // Pins the layout callers depend on: 4 bytes of length, then fields of 8, 4, 19 and 5 bytes, put
  // the serial at 40. Padding or a changed width would move it.
  EXPECT_EQ(reinterpret_cast<const char*>(&d.serial) - reinterpret_cast<const char*>(&d), 40);
}

// A caller reads every field as a C string: each one ends inside its own
// width, so no read runs into the next field and a strcpy into a buffer of
// the field's size fits, however long the record's texts are.
TEST(OldDeviceList, EveryFieldIsACStringInsideItsWidth) {
  // These texts fill or overrun their fields. The eight-digit serial loses its last digit, "C02"
  // becomes "C0" and 25 letters become 24, because the last byte of each field is kept for the
  // terminator.
  auto d = ToDeviceResponse(record("Zelvorn", "04077102", "255.255.255.255/32", "", "C02",
                                   std::string(25, 'a').c_str(), "00100"));
  const char* base = reinterpret_cast<const char*>(&d);
  struct Field {
    const char* name;
    size_t offset, width;
    const char* text;  // what a C-string read gives
  } fields[] = {
      {"type", 4, 8, "Zelvorn"},
      {"marker", 12, 4, "100"},
      {"ipv4", 16, 19, "255.255.255.255/32"},
      {"status", 35, 5, "0010"},
      {"serial", 40, 8, "0407710"},
      {"clip", 48, 3, "C0"},
      {"alias", 51, 25, "aaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  for (const Field& f : fields) {
    const char* field = base + f.offset;
    EXPECT_LT(strnlen(field, f.width), f.width) << f.name;
    EXPECT_STREQ(field, f.text) << f.name;
    std::vector<char> copy(f.width);  // a buffer of the field's size
    std::strcpy(copy.data(), field);
    // Equality, not just a fit: each sample uses its field up to the last byte, as "100" does with
    // 3 + 1 = 4.
    EXPECT_EQ(std::strlen(copy.data()) + 1, f.width) << f.name;
  }
}

// Walks one entry: its tags and texts.
std::vector<std::pair<int, std::string>> tagsOf(const NEW_DEVICE_ENTRY* e) {
  // The pairs start directly behind the header and end at tag 0, whose value must be null. Each
  // earlier value must be a real string, since std::string is built from it.
  std::vector<std::pair<int, std::string>> out;
  const auto* p = reinterpret_cast<const DEVICE_TAG_VALUE*>(e + 1);
  for (; p->tag != 0; ++p) out.emplace_back(p->tag, p->value);
  EXPECT_EQ(p->value, nullptr);
  return out;
}

TEST(NewDeviceList, TagsInOrderEmptyOnesLeftOut) {
  std::vector<device::DeviceRecord> recs = {
      record("Zelvorn", "00000001", "10.0.0.1"),
      record("Zelvorn", "00000002", "10.0.0.2", "fe80::2", "C02", "Van"),
      record("Other", "00000003", "10.0.0.3")};
  NEW_DEVICE_ENTRY** block = BuildNewDeviceBlock(recs, false);
  ASSERT_NE(block, nullptr);
  ASSERT_NE(block[0], nullptr);
  ASSERT_NE(block[1], nullptr);
  EXPECT_EQ(block[2], nullptr);
  using T = std::vector<std::pair<int, std::string>>;
  // Tags 4, 6 and 7 are missing here, not present with empty texts, so a reader must look at the
  // tag and not at the position.
  EXPECT_EQ(tagsOf(block[0]), (T{{1, "Zelvorn"}, {2, "00000001"}, {3, "10.0.0.1"}, {5, "00100"}}));
  EXPECT_EQ(tagsOf(block[1]), (T{{1, "Zelvorn"}, {2, "00000002"}, {3, "10.0.0.2"}, {4, "fe80::2"},
                                 {5, "00100"}, {6, "C02"}, {7, "Van"}}));
  // Tags 1 and 2 share the header's texts.
  const auto* pairs = reinterpret_cast<const DEVICE_TAG_VALUE*>(block[1] + 1);
  // Compares pointers, not texts: the pair and the header must refer to the same bytes.
  EXPECT_EQ(pairs[0].value, block[1]->type);
  EXPECT_EQ(pairs[1].value, block[1]->serial);
  std::free(block);
}

TEST(NewDeviceList, ApiLevelSelectsOtherTypes) {
  // "Zelvor" is one letter short of the listed type, so a loose prefix comparison would let it in.
  // With false nothing qualifies, and the result is still a block to free, holding just the ending
  // null.
  std::vector<device::DeviceRecord> recs = {record("Other", "7", ""), record("Zelvor", "8", "")};
  NEW_DEVICE_ENTRY** none = BuildNewDeviceBlock(recs, false);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none[0], nullptr);
  std::free(none);
  NEW_DEVICE_ENTRY** all = BuildNewDeviceBlock(recs, true);
  ASSERT_NE(all, nullptr);
  EXPECT_STREQ(all[0]->serial, "7");
  EXPECT_STREQ(all[1]->type, "Zelvor");
  EXPECT_EQ(all[2], nullptr);
  std::free(all);
}

TEST(NewDeviceList, FullWidthFieldsStayInsideTheBlock) {
  // Long texts times 40 entries make an error in the block's size calculation add up. The
  // 25-letter alias must come back uncut, unlike in the old format.
  std::string alias(25, 'a'), ipv6(49, 'f');
  auto r = record("Zelvorn", "99999999", "255.255.255.255/32", ipv6.c_str(), "XYZ", alias.c_str(), "99999");
  std::vector<device::DeviceRecord> recs(40, r);
  NEW_DEVICE_ENTRY** block = BuildNewDeviceBlock(recs, false);
  ASSERT_NE(block, nullptr);
  size_t n = 0;
  for (; block[n] != nullptr; ++n) {
    auto tags = tagsOf(block[n]);
    // Stops before the indexing below: positions 4 and 6 are tags 5 and 7 only when all seven
    // pairs are present.
    ASSERT_EQ(tags.size(), 7u);
    EXPECT_EQ(tags[4].second, "99999");
    EXPECT_EQ(tags[6].second, alias);
  }
  EXPECT_EQ(n, 40u);
  std::free(block);
}

}  // namespace
}  // namespace zv::locate
