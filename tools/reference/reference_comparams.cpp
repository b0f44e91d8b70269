// docs/comparams.md from the ComParam set tables (comparam_table.cpp) and
// the sets of each link type (comparam_link.cpp). Only the unit of a field
// is this page's own knowledge: the tables keep numbers, not their units.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protocol_server/engine/comparam_link.h"
#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/comparam_table.h"
#include "protocol_server/engine/fw_link.h"
#include "tools/reference/reference.h"

namespace {

const char* const kTypeNames[LINK_TYPE_COUNT] = {
    "KWP2000 on K-line", "ISO 15765-2", "TP2.0", "raw CAN", "bus monitor", "TP1.6", "KW1281 on K-line",
    "KW1281 on TP1.6"};

// The sets in the order of the page: application sets, transport sets, the
// KW1281-on-K-line block, the monitor set, the physical-layer sets.
const comparam_Set* const kSets[] = {&comparam_setA163, &comparam_setA101, &comparam_setR45, &comparam_setK63,
                                     &comparam_setI49,  &comparam_setT72,  &comparam_setP89, &comparam_setR8,
                                     &comparam_setQ82,  &comparam_setK88,  &comparam_setW102, &comparam_setM418,
                                     &comparam_setCanPhys, &comparam_setKLinePhys};

// The name without its family prefix, as the unit lists below write it.
std::string bareName(const char* name) {
  std::string n = name;
  for (const char* prefix : {"CPM_XQTP_", "CPM_XQ1281_", "CP_"}) {
    if (n.rfind(prefix, 0) == 0) return n.substr(std::strlen(prefix));
  }
  return n;
}

bool listed(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// Durations are in the engine's timer unit unless listed otherwise.
std::string unitOf(const comparam_Field& f) {
  const std::string n = bareName(f.name);
  if (n == "EcuTimingTable.p2") return "P2 in ms, then P2* in 10 ms (u16 each)";
  if (n == "SkipAckCompletionTimeout") return "us";
  if (listed(n, {"ChangeSpeedRate", "baudrate", "candidates", "dataBaudrate", "Baudrate"})) return "bit/s";
  if (listed(n, {"samplePoint", "syncJumpWidth", "dataSamplePoint", "dataSyncJumpWidth"})) return "percent";
  if (n == "MonFlushSize") return "bytes";
  if (n.rfind("ReservedTime", 0) == 0 ||
      listed(n, {"P1Max", "P2Max", "P2Min", "P2Star", "P3Func", "P3Phys", "P3Min", "P4Min", "P1MaxLowBaud",
                 "RC21CompletionTimeout", "RC21RequestTime", "RC23CompletionTimeout", "RC23RequestTime",
                 "RC78CompletionTimeout", "TesterPresentTime", "CyclicRespTimeout", "EcuTimingOffset",
                 "ChangeSpeedTxDelay", "As", "Ar", "Bs", "Br", "Cs", "Cr", "StMin", "StMinOverride", "TCT",
                 "TWait", "T1", "T2", "T3", "T4", "TSetup", "TE", "TDisconnect", "T1Value", "T2Value", "T3Value",
                 "T4Value", "TWaitEcuDc", "TConf", "TAck", "TSendCs", "TWaitEndComm", "TRespTolerance", "TIdle",
                 "TInil", "TWup", "W1", "W2", "W3", "W4", "InitBlockTimeout", "MonFlushPeriod"})) {
    return "100 us";
  }
  return "";
}

// Appends the parts to one text (operator+ on temporaries trips a false
// -Wrestrict of GCC 12 at -O3).
std::string join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

std::string dec(unsigned long long v) { return std::to_string(v); }

// Upper-case hexadecimal digits, at least `digits` of them.
std::string hex(unsigned long long v, int digits = 1) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*llX", digits, v);
  return text;
}

std::string typeOf(const comparam_Field& f) {
  std::string one = f.kind == CPK_BYTES ? join({"bytes[", dec(f.width), "]"}) : join({"u", dec(8ull * f.width)});
  if (f.reps <= 1) return one;
  return join({dec(f.reps), " x ", one, f.stride != f.width ? join({", every ", dec(f.stride), " bytes"}) : ""});
}

// Identifiers, addresses and bytes in hexadecimal, as the buses write them;
// all-ones values (mostly "not set") too; other numbers in decimal.
std::string number(const comparam_Field& f, uint32_t v) {
  const std::string n = bareName(f.name);
  bool byteLike = false;
  for (const char* end : {"Addr", "Address", "AddressPhys", "AddressFunc", "Id", "Byte", "Mask", "Pattern"}) {
    const size_t at = n.size() >= std::strlen(end) ? n.size() - std::strlen(end) : std::string::npos;
    byteLike = byteLike || (at != std::string::npos && n.compare(at, std::string::npos, end) == 0);
  }
  const bool allOnes = f.width < 4 ? v == (1u << (8 * f.width)) - 1 && v > 0xFF : v == 0xFFFFFFFFu;
  if (allOnes || byteLike) return join({"0x", hex(v, f.width > 1 ? 1 : 2)});
  return dec(v);
}

std::string defaultOf(const comparam_Field& f) {
  if (f.kind != CPK_BYTES) return f.reps > 1 && f.def == 0 ? "all 0" : number(f, f.def);
  if (f.defBytes == nullptr) return "all 0";
  std::string s;
  for (unsigned i = 0; i < f.defLength; ++i) s += join({i == 0 ? "" : " ", hex(f.defBytes[i], 2)});
  return f.defLength < f.width ? s + ", then 0" : s;
}

// The single ids whose value is not the field's own layout.
std::string singleIdLayout(const comparam_Field& f) {
  if (f.paramId == 166) return "single id 166 sets the list and its count: a count byte n, then n u32 identifiers (1 + 4n bytes)";
  if (f.paramId == 167) return "single id 167 sets mask and pattern: u32 mask, then u32 pattern (8 bytes)";
  return "";
}

std::string notesOf(const comparam_Field& f) {
  std::vector<std::string> notes;
  if (!singleIdLayout(f).empty()) notes.push_back(singleIdLayout(f));
  if (f.flags & CPF_TESTER_PRESENT) notes.push_back("tester-present group");
  if (f.flags & CPF_LIST_COUNT) notes.push_back(join({"count of the list's valid entries, at most ", dec(f.max)}));
  else if (f.max != 0) notes.push_back(join({"at most ", dec(f.max)}));
  if (f.flags & CPF_LIST_ENTRY) notes.push_back("only the entries below the count are taken");
  if (f.flags & CPF_NONZERO) notes.push_back("0 is refused");
  std::string s;
  for (const std::string& n : notes) s += join({s.empty() ? "" : "; ", n});
  return s;
}

std::string linkRanges(LINK_TYPE type) {
  std::string s;
  for (int n = 0; n < PDU_LINK_COUNT;) {
    if (PDU_eLinkTypeOf(n) != type) {
      ++n;
      continue;
    }
    int last = n;
    while (last + 1 < PDU_LINK_COUNT && PDU_eLinkTypeOf(last + 1) == type) ++last;
    s += join({s.empty() ? "" : ", ", last == n ? dec(n) : join({dec(n), "-", dec(last)})});
    n = last + 1;
  }
  return s;
}

// The page's anchor of a set's section.
std::string anchorOf(const comparam_Set* set) {
  std::string a = join({"set-", set->name});
  for (char& c : a) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a;
}

std::string setLink(const comparam_Set* set) { return join({"[", set->name, "](#", anchorOf(set), ")"}); }

void printLinkTypes(std::FILE* out) {
  std::fprintf(out,
               "| link type | links | first part (offsets) | second part (offsets) | combined set | read-back "
               "(sub-type 4) | physical-layer set | default URID entry |\n|---|---|---|---|---|---|---|---|\n");
  for (int t = 0; t < LINK_TYPE_COUNT; ++t) {
    const LINK_TYPE type = static_cast<LINK_TYPE>(t);
    const CP_LINK_PROFILE& p = CP_rProfile(type);
    const unsigned app = p.app != nullptr ? p.app->wireLength : 0;
    const unsigned total = app + p.tp->wireLength;
    std::string first = p.app != nullptr ? join({setLink(p.app), " (0-", dec(app - 1), ")"}) : "none";
    std::string second = join({setLink(p.tp), " (", dec(app), "-", dec(total - 1), ")"});
    std::string combined = join({dec(total), " bytes"});
    if (type == LINK_TYPE_ISO15765 || type == LINK_TYPE_KWP2000_KLINE) {
      combined += join({", or ", dec(total + LEN_OF_URID_TRAILER), " with a URID entry behind the set (a count byte 1, then a ",
                        dec(LEN_OF_URID_TRAILER - 1), "-byte entry)"});
    }
    if (type == LINK_TYPE_MONITOR) combined += " or more (the bytes beyond them are not read)";
    std::string readBack = join({dec(p.altlReadLength), " bytes"});
    if (p.uridEntryLength != 0) {
      readBack += join({": the set, a byte 1, then the default channel's ", dec(p.uridEntryLength), "-byte URID entry"});
    }
    std::string phys = type == LINK_TYPE_MONITOR
                           ? join({setLink(&comparam_setCanPhys), " (taken and applied to nothing; reads back 0 bytes)"})
                       : type == LINK_TYPE_KW1281_KLINE
                           ? std::string("none (a set of any length is taken and applied to nothing; reads back 0 bytes)")
                       : p.plLength == comparam_setCanPhys.wireLength ? setLink(&comparam_setCanPhys)
                       : p.plLength == comparam_setKLinePhys.wireLength ? setLink(&comparam_setKLinePhys)
                       : p.plLength == 0                                ? "none"
                                                                        : join({dec(p.plLength), " bytes"});
    std::string urid = "none";
    if (p.defaultUrid != nullptr) {
      urid = join({dec(p.defaultUridLength), " bytes:"});
      for (unsigned i = 0; i < p.defaultUridLength; ++i) urid += join({" ", hex(p.defaultUrid[i], 2)});
    } else if (p.uridEntryLength != 0) {
      // The layer's own entry from the channel's creation: URID FFFFFFFE,
      // every identifier 0 until the client gives its entry.
      urid = join({dec(p.uridEntryLength), " bytes: FF FF FF FE, then 0 (the layer's own until the client's entry)"});
    }
    std::fprintf(out, "| %d %s | %s | %s | %s | %s | %s | %s | %s |\n", t, kTypeNames[t],
                 linkRanges(type).c_str(), first.c_str(), second.c_str(), combined.c_str(), readBack.c_str(),
                 phys.c_str(), urid.c_str());
  }
}

// Which link types use the set, and as what.
std::string usersOf(const comparam_Set* set) {
  std::string s;
  for (int t = 0; t < LINK_TYPE_COUNT; ++t) {
    const CP_LINK_PROFILE& p = CP_rProfile(static_cast<LINK_TYPE>(t));
    const char* role = p.app == set ? "first part" : p.tp == set ? (p.app != nullptr ? "second part" : "the whole set")
                                                                   : nullptr;
    if (set == &comparam_setCanPhys && p.plLength == set->wireLength) role = "physical-layer set";
    if (set == &comparam_setKLinePhys && p.plLength == set->wireLength) role = "physical-layer set";
    if (role == nullptr) continue;
    if (!s.empty()) s += ", ";
    s += std::string(kTypeNames[t]) + " (" + role + (p.app == set && !p.appHasDefaults ? ", no built-in defaults" : "") +
         ")";
  }
  return s;
}

void printSet(std::FILE* out, const comparam_Set* set) {
  std::fprintf(out, "\n<a id=\"%s\"></a>\n\n## Set %s: %u bytes\n\nUsed by: %s.\n\n", anchorOf(set).c_str(),
               set->name, set->wireLength, usersOf(set).c_str());
  if (set == &comparam_setCanPhys) {
    std::fprintf(out, "The default column is linkserv_vector's read-back before the client's set; linkserv_j2534's is "
                      "above the sets.\n\n");
  } else if (set == &comparam_setKLinePhys) {
    std::fprintf(out, "The default column is the engine's table, which no read-back shows: linkserv_j2534 reads back its "
                      "K-line's own parameters (above the sets).\n\n");
  }
  std::fprintf(out, "| offset | type | name | unit | default | single id | notes |\n|---|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < set->fieldCount; ++i) {
    const comparam_Field& f = set->fields[i];
    if (f.flags & CPF_STORED_ONLY) continue;  // kept by the server, never on the wire
    std::fprintf(out, "| %u | %s | `%s` | %s | %s | %s | %s |\n", f.wire, typeOf(f).c_str(), f.name,
                 unitOf(f).c_str(), defaultOf(f).c_str(), f.paramId != 0 ? dec(f.paramId).c_str() : "",
                 notesOf(f).c_str());
  }
}

}  // namespace

void REF_vPrintComParams(std::FILE* out) {
  std::fprintf(out,
               "# ComParams of each link type\n\n"
               "<!-- Generated by `build/bin/zv_reference comparams` from the engine's ComParam tables; do not edit. "
               "scripts/reference-pages.sh writes it again, ctest's reference_pages fails when it and the tables "
               "differ. -->\n\n"
               "A link's ComParams are two sets of fixed length, fixed by the link type: the first part (the "
               "application set) and the second part (the transport set), sent one behind the other as the "
               "combined set. The client sends it with the ComParam command (type 5, sub-type 0; "
               "[client-protocol.md](client-protocol.md)) or inside a ComPrimitive (its P bytes, for that "
               "ComPrimitive alone), and reads it back with sub-type 4. Every u16 and u32 is big-endian; "
               "`bytes[n]` is copied as it is. Offsets below are within the set: a field of the second part lies "
               "at the first part's length plus its offset in the combined set. Durations are in units of "
               "100 us (10 = 1 ms) unless the unit column says otherwise; 0xFFFFFFFF in a duration means not set "
               "where the layer gives it that meaning. A default is what the link's sets hold after the link is "
               "opened, before any set of the client arrives (a client that sends none works with these). The "
               "physical-layer set is sent with sub-type 1 and read back with sub-type 5. Sub-type 3 sets one "
               "parameter by its single id (ISO 15765-2, raw CAN and bus monitor links): the data is the id, the "
               "value's length in bytes and the value, big-endian. linkserv_vector has no K-line link types (0 "
               "and 6). Codes such as 302 are in [codes.md](codes.md).\n\n");
  printLinkTypes(out);
  std::fprintf(out,
               "\nThe read-back of a ComParam set (sub-types 4 and 5) is the acknowledgement 201 and the read-back "
               "message; no final acknowledgement follows it.\n\n"
               "Read-back of the physical-layer set (sub-type 5), by server. linkserv_vector reads back the "
               "defaults of the tables below until the client's set arrives, and then that set. linkserv_j2534 "
               "reads back what its controller runs with, and applies nothing before a controller is connected: "
               "the CAN set is 68 zero bytes until the link's CAN controller has been connected (also after a set "
               "of the client, which is taken with 0); the K-line set is 00 00 28 A0 06 00 01 (10400 bit/s, "
               "parity byte 6, L-line initialisation 0, pull-up 1).\n");
  for (const comparam_Set* set : kSets) printSet(out, set);
}
