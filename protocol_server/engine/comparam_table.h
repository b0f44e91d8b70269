// One description per ComParam set: every field with its wire offset, stored
// offset, width, default, single-parameter identifier and the rules that
// apply to it. The same tables drive the defaults of a link, the conversion
// of the client's big-endian bytes into the stored record, the read-back in
// the client's layout, change detection of the tester-present group and the
// single-parameter writes. All access is byte-wise, so fields at odd offsets
// need no alignment.
#pragma once

#include <cstddef>
#include <cstdint>

enum comparam_Kind : uint8_t {
  CPK_U8,     // copied unchanged
  CPK_U16,    // big-endian on the wire, host order when stored
  CPK_U32,    // big-endian on the wire, host order when stored
  CPK_BYTES,  // copied unchanged in both directions
};

enum comparam_Flags : uint8_t {
  CPF_TESTER_PRESENT = 0x01,  // member of the tester-present group (taken as a group, change-detected)
  CPF_LIST_COUNT = 0x02,      // number of valid entries of the set's list
  CPF_LIST_ENTRY = 0x04,      // list entry: converted only below the count
  CPF_STORED_ONLY = 0x08,     // kept in the record, never on the wire
  CPF_NONZERO = 0x10,         // 0 is refused (an entry only below the count)
};

struct comparam_Field {
  const char* name{};
  uint16_t wire{};       // offset in the client's set (unused when stored only)
  uint16_t stored{};     // offset in the stored record
  uint8_t width{};       // bytes of one element
  comparam_Kind kind{};
  uint8_t reps{};        // number of elements (1 for a plain field)
  uint8_t stride{};      // distance between elements, the same on the wire and stored
  uint32_t def{};        // default of a number
  const uint8_t* defBytes{};  // default of a byte string, the rest zeros (none: all zeros)
  uint8_t defLength{};        // bytes of defBytes
  uint16_t paramId{};    // single-parameter identifier, 0 when none
  uint8_t flags{};       // comparam_Flags
  uint16_t max{};        // largest accepted value, 0 when unlimited
};

struct comparam_Set {
  const char* name;
  uint16_t wireLength;
  uint16_t storedLength;
  const comparam_Field* fields;
  size_t fieldCount;
};

// Application sets.
extern const comparam_Set comparam_setA163;
extern const comparam_Set comparam_setA101;
extern const comparam_Set comparam_setR45;
extern const comparam_Set comparam_setK63;
// Transport sets, the KW1281-on-K-line block and the monitor set.
extern const comparam_Set comparam_setI49;
extern const comparam_Set comparam_setR8;
extern const comparam_Set comparam_setT72;
extern const comparam_Set comparam_setP89;
extern const comparam_Set comparam_setQ82;
extern const comparam_Set comparam_setK88;
extern const comparam_Set comparam_setW102;
extern const comparam_Set comparam_setM418;
// Physical-layer sets (stored form: the host-order record of the same layout).
extern const comparam_Set comparam_setCanPhys;
extern const comparam_Set comparam_setKLinePhys;

// Big-endian and host-order numbers of 1, 2 or 4 bytes at any offset.
uint32_t comparam_ulGetBE(const uint8_t* p, unsigned width);
void comparam_vPutBE(uint8_t* p, unsigned width, uint32_t value);
uint32_t comparam_ulGetHost(const uint8_t* p, unsigned width);
void comparam_vPutHost(uint8_t* p, unsigned width, uint32_t value);

// Fills the stored record with the set's defaults (bytes no field names are 0).
void comparam_vLoadDefaults(const comparam_Set& set, uint8_t* stored);

// True when the client's set may be stored: counts within their lists,
// lengths within their buffers, no refused zero. Fields whose flags meet
// skipFlags are left out, as they are by the conversion.
bool comparam_bCheck(const comparam_Set& set, const uint8_t* wire, uint8_t skipFlags = 0);

// Converts the client's set into the stored record, field by field; fields
// whose flags meet skipFlags keep their stored values, and list entries at or
// above the list's count keep theirs too.
void comparam_vDecode(const comparam_Set& set, const uint8_t* wire, uint8_t* stored,
                      uint8_t skipFlags = 0);

// Writes the stored record in the client's layout (wireLength bytes).
void comparam_vEncode(const comparam_Set& set, const uint8_t* stored, uint8_t* wire);

// True when a field carrying `flag` would change if the client's set were
// converted (byte strings compare all their bytes).
bool comparam_bDiffers(const comparam_Set& set, const uint8_t* wire, const uint8_t* stored,
                       uint8_t flag);

// The field with the single-parameter identifier, or none.
const comparam_Field* comparam_FindParam(const comparam_Set& set, uint16_t paramId);

// The field with the given name, or none.
const comparam_Field* comparam_FindField(const comparam_Set& set, const char* name);
