// The ComParam set descriptions and their codec, checked as tables over every
// set: the rows tile the wire set and the stored record, defaults land where
// the records expect them, conversion and read-back are exact inverses, and
// the bounds on counts and lengths hold.
#include "protocol_server/engine/comparam_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "protocol_server/engine/comparam_sets.h"

namespace {

// This list feeds the parameterised suite and the identifier test at the end, so a set left out of
// it gets none of those table-wide checks.
const comparam_Set* const kAllSets[] = {
    &comparam_setA163, &comparam_setA101, &comparam_setR45,  &comparam_setK63,
    &comparam_setI49,  &comparam_setR8,   &comparam_setT72,  &comparam_setP89,
    &comparam_setQ82,  &comparam_setK88,  &comparam_setW102, &comparam_setM418,
    &comparam_setCanPhys, &comparam_setKLinePhys,
};

class EverySet : public ::testing::TestWithParam<const comparam_Set*> {};

// gtest accepts only letters, digits and underscores in a test name, so hyphens in a set name
// become underscores. Names must also stay distinct after that change: two sets differing only in
// hyphen versus underscore would collide.
INSTANTIATE_TEST_SUITE_P(Sets, EverySet, ::testing::ValuesIn(kAllSets),
                         [](const auto& p) {
                           std::string n = p.param->name;
                           for (char& c : n) if (c == '-') c = '_';
                           return n;
                         });

// Gives the byte width a numeric kind must have. Any other kind yields 0, so a new numeric kind
// fails the width check in the tiling test until it gets a case here.
unsigned kindWidth(comparam_Kind k) {
  switch (k) {
    case CPK_U8: return 1;
    case CPK_U16: return 2;
    case CPK_U32: return 4;
    default: return 0;
  }
}

// Counts how often the rows touch each byte of both layouts. A final count of 0 means a gap and 2
// means two rows overlap; either would lose or overwrite data in conversion.
TEST_P(EverySet, RowsTileWireAndStoredBytesExactlyOnce) {
  const comparam_Set& set = *GetParam();
  std::vector<int> wire(set.wireLength, 0), stored(set.storedLength, 0);
  for (size_t i = 0; i < set.fieldCount; ++i) {
    const comparam_Field& f = set.fields[i];
    SCOPED_TRACE(f.name);
    // Byte rows choose their own width, while a numeric row's width must agree with its kind.
    if (f.kind != CPK_BYTES) {
      EXPECT_EQ(f.width, kindWidth(f.kind));
    }
    for (unsigned e = 0; e < f.reps; ++e) {
      for (unsigned b = 0; b < f.width; ++b) {
        const unsigned s = f.stored + e * f.stride + b;
        // The fatal assertion comes before the increment because it leaves the test at once,
        // keeping a bad offset from writing past the end of the counting vector.
        ASSERT_LT(s, set.storedLength);
        ++stored[s];
        // A stored-only row has no place on the wire, so its stored bytes are counted but its wire
        // offset is not used.
        if (f.flags & CPF_STORED_ONLY) continue;
        const unsigned w = f.wire + e * f.stride + b;
        ASSERT_LT(w, set.wireLength);
        ++wire[w];
      }
    }
  }
  for (unsigned i = 0; i < set.wireLength; ++i) EXPECT_EQ(wire[i], 1) << "wire byte " << i;
  for (unsigned i = 0; i < set.storedLength; ++i) EXPECT_EQ(stored[i], 1) << "stored byte " << i;
}

// A client set with distinct bytes everywhere, bounded fields inside their
// bounds and lists full, so that every byte takes part in the conversion.
std::vector<uint8_t> validRandomSet(const comparam_Set& set, unsigned seed) {
  // The seed alone determines the bytes, so a failure reported with its seed can be reproduced.
  std::mt19937 rng(seed);
  std::vector<uint8_t> wire(set.wireLength);
  for (auto& b : wire) b = static_cast<uint8_t>(rng());
  for (size_t i = 0; i < set.fieldCount; ++i) {
    const comparam_Field& f = set.fields[i];
    if (f.flags & CPF_STORED_ONLY) continue;
    for (unsigned e = 0; e < f.reps; ++e) {
      uint8_t* w = wire.data() + f.wire + e * f.stride;
      // Count fields are set to their maximum instead of being reduced at random. With a smaller
      // count, decoding would leave the later entries untouched and the round trip could not
      // return the client's bytes.
      if (f.flags & CPF_LIST_COUNT) {
        comparam_vPutBE(w, f.width, f.max);
      } else if (f.max != 0) {
        // The remainder by max + 1 keeps the maximum itself reachable: with a maximum of 12, a
        // byte of 200 becomes 200 % 13 = 5. A maximum of 0 is taken as no bound, and the random
        // value stays.
        comparam_vPutBE(w, f.width, comparam_ulGetBE(w, f.width) % (f.max + 1u));
      }
      // This must follow the reduction, which can itself produce 0. Setting the last byte gives
      // the big-endian value 1.
      if ((f.flags & CPF_NONZERO) && comparam_ulGetBE(w, f.width) == 0) w[f.width - 1] = 1;
    }
  }
  return wire;
}

TEST_P(EverySet, DecodeThenEncodeGivesBackTheClientBytes) {
  const comparam_Set& set = *GetParam();
  for (unsigned seed = 1; seed <= 20; ++seed) {
    const auto wire = validRandomSet(set, seed);
    // Confirms that the generated set is acceptable before its conversion is judged.
    ASSERT_TRUE(comparam_bCheck(set, wire.data()));
    // The 0xEE fill makes a byte that decoding forgets to write show up as a mismatch in the
    // read-back, where a zero fill could look like real data.
    std::vector<uint8_t> stored(set.storedLength, 0xEE), back(set.wireLength);
    comparam_vDecode(set, wire.data(), stored.data());
    comparam_vEncode(set, stored.data(), back.data());
    EXPECT_EQ(back, wire) << "seed " << seed;
  }
}

TEST_P(EverySet, NumbersAreStoredInHostOrderAtTheirStoredOffsets) {
  const comparam_Set& set = *GetParam();
  const auto wire = validRandomSet(set, 7);
  std::vector<uint8_t> stored(set.storedLength, 0);
  comparam_vDecode(set, wire.data(), stored.data());
  for (size_t i = 0; i < set.fieldCount; ++i) {
    const comparam_Field& f = set.fields[i];
    // Byte rows have no number order to check, and stored-only rows have no wire value to compare
    // with.
    if (f.kind == CPK_BYTES || (f.flags & CPF_STORED_ONLY)) continue;
    SCOPED_TRACE(f.name);
    uint32_t host = 0;
    // Copying into the low end of a zeroed 32-bit value lets one comparison serve widths 1, 2 and
    // 4. For example, stored bytes 34 12 read as 0x1234, which must equal wire bytes 12 34. Only
    // the first repetition of a row is looked at.
    std::memcpy(&host, stored.data() + f.stored, f.width);  // little-endian host
    EXPECT_EQ(host, comparam_ulGetBE(wire.data() + f.wire, f.width));
  }
}

// Goes through the encoder, so a default is compared in wire form with what its own row declares.
// An error in loading or in encoding shows up here.
TEST_P(EverySet, DefaultsReadBackAsTheirRowsSay) {
  const comparam_Set& set = *GetParam();
  std::vector<uint8_t> stored(set.storedLength), wire(set.wireLength);
  comparam_vLoadDefaults(set, stored.data());
  comparam_vEncode(set, stored.data(), wire.data());
  for (size_t i = 0; i < set.fieldCount; ++i) {
    const comparam_Field& f = set.fields[i];
    SCOPED_TRACE(f.name);
    const uint8_t* at = (f.flags & CPF_STORED_ONLY) ? nullptr : wire.data() + f.wire;
    if (!at) continue;
    if (f.kind == CPK_BYTES) {
      // A default shorter than its field is expected to be padded with zeros, and a row without
      // default bytes to be all zeros. The default length must not exceed the field width, or this
      // copy would overrun the buffer.
      std::vector<uint8_t> expect(f.width, 0);
      if (f.defBytes) std::memcpy(expect.data(), f.defBytes, f.defLength);
      EXPECT_EQ(std::vector<uint8_t>(at, at + f.width), expect);
    } else {
      // Each repetition of a numeric row must carry the same default, not just the first.
      for (unsigned e = 0; e < f.reps; ++e)
        EXPECT_EQ(comparam_ulGetBE(at + e * f.stride, f.width), f.def);
    }
  }
}

// Record members are unaligned: the checks below take them by value (unary
// plus), never by reference.
// Defaults seen through the records' own field names: catches a row whose
// record member and wire offset disagree with the default's meaning.
TEST(ComParamRecords, DefaultsThroughFieldNames) {
  // The record members are views of the same bytes, so each load replaces the previous set's
  // values and the expectations must directly follow their own load.
  comparam_ApplicationLayer app{};
  comparam_TransportLayer tp{};

  comparam_vLoadDefaults(comparam_setA163, app.bytes);
  EXPECT_EQ(+app.a163.CP_P2Max, 1000u);
  EXPECT_EQ(+app.a163.CP_P3Min, 550u);
  EXPECT_EQ(+app.a163.CP_RC78CompletionTimeout, 250000u);
  EXPECT_EQ(+app.a163.CP_RCByteOffset, 0xFFFFFFFFu);
  EXPECT_EQ(+app.a163.CP_TesterPresentTime, 20000u);
  EXPECT_EQ(+app.a163.CP_TesterPresentMessage[0], 0x3E);
  EXPECT_EQ(+app.a163.CP_EcuTimingOffset, 1000u);

  comparam_vLoadDefaults(comparam_setA101, app.bytes);
  EXPECT_EQ(+app.a101.CP_TesterPresentTime, 30000u);
  EXPECT_EQ(+app.a101.CP_TesterPresentExpNegResp[1], 0x3E);
  EXPECT_EQ(+app.a101.CP_TesterPresentExpNegRespLength, 2);

  comparam_vLoadDefaults(comparam_setR45, app.bytes);
  EXPECT_EQ(+app.r45.CP_P2Max, 500u);

  comparam_vLoadDefaults(comparam_setI49, tp.bytes);
  EXPECT_EQ(+tp.i49.CP_BlockSizeOverride, 0xFFFF);
  EXPECT_EQ(+tp.i49.CP_CanFuncReqId, 0x7DFu);
  EXPECT_EQ(+tp.i49.CP_CanFillerByte, 0xAA);
  EXPECT_EQ(+tp.i49.CP_MaxWaitFrames, 255);

  comparam_vLoadDefaults(comparam_setP89, tp.bytes);
  EXPECT_EQ(+tp.p89.CPM_XQTP_T1Value, 100000u);
  EXPECT_EQ(+tp.p89.CPM_XQTP_NrcPosition, 6u);
  EXPECT_EQ(+tp.p89.CP_ReservedBytes63[1], 0x33);

  comparam_vLoadDefaults(comparam_setQ82, tp.bytes);
  EXPECT_EQ(+tp.q82.CPM_XQTP_TRespTolerance, 50000u);
  comparam_vLoadDefaults(comparam_setK88, tp.bytes);
  EXPECT_EQ(+tp.k88.CP_IsoFuncHeaderByte, 0xC0);
  EXPECT_EQ(+tp.k88.CP_ReservedTime69, 600u);
  comparam_vLoadDefaults(comparam_setW102, tp.bytes);
  EXPECT_EQ(+tp.w102.CP_P1MaxLowBaud, 2300u);
  EXPECT_EQ(+tp.w102.CPM_XQ1281_InitBlockTimeout, 230000u);
  comparam_vLoadDefaults(comparam_setM418, tp.bytes);
  EXPECT_EQ(+tp.m418.CP_MonFlushSize, 512u);
}

// The change-speed group is stored control byte, message, length, rate,
// option, delay, whatever its wire order.
TEST(ComParamRecords, ChangeSpeedGroupInStoredOrder) {
  // The numbers are wire offsets. In the first row the message starts at 138, its length is at
  // 150, the rate at 151, the delay at 155, the control byte at 159 and the option at 160. The
  // second row has the same arrangement 116 bytes earlier.
  struct Row { const comparam_Set* set; unsigned ctrl, msg, len, rate, delay, option; };
  const Row rows[] = {{&comparam_setA163, 159, 138, 150, 151, 155, 160},
                      {&comparam_setR45, 43, 22, 34, 35, 39, 44}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.set->name);
    // The rest of the wire set stays zero. That is enough here because the bounds check is not
    // called, only the conversion.
    std::vector<uint8_t> wire(r.set->wireLength, 0);
    wire[r.ctrl] = 0xC1;
    wire[r.msg] = 0x50;
    wire[r.len] = 3;
    comparam_vPutBE(&wire[r.rate], 4, 115200);
    comparam_vPutBE(&wire[r.delay], 4, 77);
    wire[r.option] = 0x0F;
    comparam_ApplicationLayer app{};
    comparam_vDecode(*r.set, wire.data(), app.bytes);
    // Both records embed the same group type, so one copy lets a single list of expectations serve
    // both sets.
    const comparam_ChangeSpeed cs =
        r.set == &comparam_setA163 ? app.a163.CP_ChangeSpeed : app.r45.CP_ChangeSpeed;
    EXPECT_EQ(+cs.CP_ChangeSpeedCtrl, 0xC1);
    EXPECT_EQ(+cs.CP_ChangeSpeedMessage[0], 0x50);
    EXPECT_EQ(+cs.CP_ChangeSpeedMessageLength, 3);
    EXPECT_EQ(+cs.CP_ChangeSpeedRate, 115200u);
    EXPECT_EQ(+cs.CP_ChangeSpeedTxDelay, 77u);
    EXPECT_EQ(+cs.CP_ChangeSpeedOption, 0x0F);
  }
}

// The entry starts at 113 and is six bytes long: a two-byte key, then two halves of two bytes. The
// key becomes the host number 0x1234, while 00 19 and 01 F4 must keep their wire order.
TEST(ComParamRecords, TimingTableKeysConvertedHalvesKeptBigEndian) {
  std::vector<uint8_t> wire(163, 0);
  // With a count of 0 the entry would not be converted, so the count must be set for the key to
  // arrive.
  wire[137] = 1;
  const uint8_t entry[] = {0x12, 0x34, 0x00, 0x19, 0x01, 0xF4};
  std::memcpy(&wire[113], entry, 6);
  comparam_ApplicationLayer app{};
  comparam_vDecode(comparam_setA163, wire.data(), app.bytes);
  EXPECT_EQ(+app.a163.CP_EcuTimingTableCount, 1);
  EXPECT_EQ(+app.a163.CP_EcuTimingTable[0].key, 0x1234);
  EXPECT_EQ(+app.a163.CP_EcuTimingTable[0].p2[0], 0x00);
  EXPECT_EQ(+app.a163.CP_EcuTimingTable[0].p2[1], 0x19);
  EXPECT_EQ(+app.a163.CP_EcuTimingTable[0].p2Star[1], 0xF4);
}

// Lists take only their first `count` entries; the rest keep what is stored.
TEST(ComParamRecords, CountedListsConvertExactlyTheirCount) {
  // Offsets are on the wire: the count byte, then the first entry. Width is that of the compared
  // number and room is the list's capacity.
  struct Row { const comparam_Set* set; unsigned countAt, firstAt, width, room; };
  const Row rows[] = {{&comparam_setM418, 17, 18, 4, 100},
                      {&comparam_setA163, 137, 113, 2, 4},
                      {&comparam_setCanPhys, 11, 12, 4, 12}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.set->name);
    // Timing table entries are six bytes apart although only their two-byte key is compared, so
    // the second key is at 119. In the other lists the entries are adjacent.
    const unsigned stride = r.set == &comparam_setA163 ? 6 : r.width;
    // Long lists are sampled in steps of 7: 0 to 98 for the list of 100, and 0 and 7 for the list
    // of 12. Full lists are exercised by the round-trip test.
    for (unsigned count = 0; count <= r.room; count += (r.room > 10 ? 7 : 1)) {
      std::vector<uint8_t> wire(r.set->wireLength, 0);
      wire[r.countAt] = static_cast<uint8_t>(count);
      // Entries beyond the count are filled too, so converting one too many would be seen. The
      // values run from 0x0101 upwards and cannot be confused with the 0x5A fill.
      for (unsigned e = 0; e < r.room; ++e)
        comparam_vPutBE(&wire[r.firstAt + e * stride], r.width, 0x0100 + e + 1);
      // The repeated 0x5A reads the same in either byte order, so an untouched entry comes back as
      // 0x5A5A or 0x5A5A5A5A even though encoding swaps it.
      std::vector<uint8_t> stored(r.set->storedLength, 0x5A), back(r.set->wireLength);
      comparam_vDecode(*r.set, wire.data(), stored.data());
      comparam_vEncode(*r.set, stored.data(), back.data());
      for (unsigned e = 0; e < r.room; ++e) {
        const uint32_t v = comparam_ulGetBE(&back[r.firstAt + e * stride], r.width);
        EXPECT_EQ(v, e < count ? 0x0100 + e + 1 : (r.width == 2 ? 0x5A5Au : 0x5A5A5A5Au))
            << "count " << count << " entry " << e;
      }
    }
  }
}

TEST(ComParamRecords, BoundsRefuseSetsThatOverrunTheirRecord) {
  // Most rows pair the largest accepted value with the next one up, such as 12 and 13, to pin the
  // exact edge. The last row instead has a field that must not be zero.
  struct Row { const comparam_Set* set; unsigned at, width; uint32_t bad; uint32_t good; };
  const Row rows[] = {
      {&comparam_setA163, 137, 1, 5, 4},     // timing table count
      {&comparam_setA163, 70, 1, 13, 12},    // tester-present message length
      {&comparam_setA163, 85, 1, 13, 12},
      {&comparam_setA163, 98, 1, 255, 0},
      {&comparam_setA163, 150, 1, 13, 12},   // change-speed message length
      {&comparam_setA101, 70, 1, 13, 12},
      {&comparam_setR45, 34, 1, 200, 1},
      {&comparam_setK63, 41, 1, 13, 12},
      {&comparam_setK63, 27, 1, 13, 12},
      {&comparam_setW102, 36, 1, 13, 12},
      {&comparam_setW102, 22, 1, 13, 12},
      {&comparam_setM418, 17, 1, 101, 100},  // monitor identifiers
      {&comparam_setCanPhys, 11, 1, 13, 12}, // baud candidates
      {&comparam_setKLinePhys, 0, 4, 0, 10400},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.set->name) + " @" + std::to_string(r.at));
    // Starting from a valid set and accepting the good value first proves that the later refusal
    // comes from this one field.
    auto wire = validRandomSet(*r.set, 3);
    comparam_vPutBE(&wire[r.at], r.width, r.good);
    EXPECT_TRUE(comparam_bCheck(*r.set, wire.data()));
    comparam_vPutBE(&wire[r.at], r.width, r.bad);
    EXPECT_FALSE(comparam_bCheck(*r.set, wire.data()));
  }
}

// With a count of 2, the entries at 12 and 16 are in use and the one at 20 is not. A zero is
// therefore tolerated at 20 and refused at 16.
TEST(ComParamRecords, ZeroCandidateBelowTheCountIsRefused) {
  auto wire = validRandomSet(comparam_setCanPhys, 4);
  wire[11] = 2;
  comparam_vPutBE(&wire[12 + 4 * 2], 4, 0);  // third candidate, not counted
  EXPECT_TRUE(comparam_bCheck(comparam_setCanPhys, wire.data()));
  comparam_vPutBE(&wire[12 + 4 * 1], 4, 0);  // second candidate, counted
  EXPECT_FALSE(comparam_bCheck(comparam_setCanPhys, wire.data()));
}

TEST(ComParamRecords, SkippedGroupKeepsStoredValuesAndIsNotChecked) {
  std::vector<uint8_t> stored(163), wire(163);
  comparam_vLoadDefaults(comparam_setA163, stored.data());
  comparam_vEncode(comparam_setA163, stored.data(), wire.data());
  // The wire set was just encoded from the stored one, so this baseline must show no difference
  // before the edits below.
  EXPECT_FALSE(comparam_bDiffers(comparam_setA163, wire.data(), stored.data(), CPF_TESTER_PRESENT));
  wire[58] = 0x10;  // another tester-present request
  wire[70] = 200;   // and an impossible length, which is never taken here
  wire[0] = 0x01;   // P2max changes too
  // With the tester-present group left out of the comparison, the change at byte 0 is what has to
  // be noticed.
  EXPECT_TRUE(comparam_bDiffers(comparam_setA163, wire.data(), stored.data(), CPF_TESTER_PRESENT));
  EXPECT_TRUE(comparam_bCheck(comparam_setA163, wire.data(), CPF_TESTER_PRESENT));
  comparam_vDecode(comparam_setA163, wire.data(), stored.data(), CPF_TESTER_PRESENT);
  comparam_A163 rec;
  // The stored bytes are copied into a record to read them by field name, so the vector must be at
  // least as long as the record.
  std::memcpy(&rec, stored.data(), sizeof rec);
  EXPECT_EQ(+rec.CP_TesterPresentMessage[0], 0x3E);
  EXPECT_EQ(+rec.TesterPresentMessageLength, 1);
  // The default 1000 is 0x000003E8. Byte 0 is the most significant on the wire, so writing 0x01
  // there gives 0x010003E8, showing that fields outside the skipped group are still converted.
  EXPECT_EQ(+rec.CP_P2Max, 0x010003E8u);
}

TEST(ComParamRecords, SingleParameterIdentifiersAreUniquePerSet) {
  for (const comparam_Set* set : kAllSets) {
    for (size_t i = 0; i < set->fieldCount; ++i) {
      const uint16_t id = set->fields[i].paramId;
      // Identifier 0 marks a row that cannot be looked up on its own, so several rows may carry
      // it.
      if (id == 0) continue;
      // Comparing row addresses exposes duplicates: a lookup returns one row per identifier, so a
      // second row with the same identifier would fail.
      EXPECT_EQ(comparam_FindParam(*set, id), &set->fields[i]) << set->name << " id " << id;
    }
  }
  // These fixed pairs tie identifiers to wire offsets independently of the table, which the loop
  // above cannot do because it takes both from the same row.
  EXPECT_EQ(comparam_FindParam(comparam_setI49, 105)->wire, 0);
  EXPECT_EQ(comparam_FindParam(comparam_setI49, 45)->wire, 8);
  EXPECT_EQ(comparam_FindParam(comparam_setI49, 0), nullptr);
}

}  // namespace
