// The ComParam command on every link type, driven through
// PDU_vHandleComParamCmd with the server's client channel on a socket pair:
// the messages the client would see (201, error, final acknowledgement,
// read-backs, log lines) are read back and checked, table by table.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "protocol_server/engine/comparam.h"
#include "protocol_server/engine/comparam_link.h"
#include "protocol_server/engine/comparam_table.h"
#include "protocol_server/engine/engine_config.h"
#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/server_msg.h"
#include "protocol_server/engine/timer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One message from the server, decoded. Only the fields of its own type are filled and the others
// stay zero or empty; raw is filled for each type.
struct Reply {
  uint8_t type = 0;
  uint16_t code = 0;      // acknowledgement
  uint32_t hCop = 0;
  uint8_t subType = 0;    // read-back
  Bytes data;             // read-back data
  std::string text;       // log line
  Bytes raw;              // the whole body
};

// Reads n bytes, most significant first, with n at most 4. The bytes 01 2E give 1 x 256 + 46 =
// 302.
uint32_t be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Puts the server's client channel on one end of a socket pair and plays the client on the other.
// A test resets a link, sends it a command and checks the decoded replies. The channel, the log
// switch and the links are process-wide, so SetUp and TearDown bracket each test.
class ComParamCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    i2sInitChannel(&i2sClientChannel);
    // The server writes to the first socket; drain reads from the second.
    i2sClientChannel.socket = fds_[0];
    i2sClientChannel.connected = 1;
    // Switched on because many tests check the log lines, which arrive on the same channel as the
    // other replies.
    LOG_ubLogSwitch = 1;
    ASSERT_EQ(PDU_vInit(), 0);
  }
  void TearDown() override {
    // The engine is shut down while its channel is still open; the sockets are closed last.
    PDU_vExit();
    i2sClientChannel.connected = 0;
    LOG_ubLogSwitch = 0;
    close(fds_[0]);
    close(fds_[1]);
  }

  // Whatever the link initialisation sent is thrown away, so that the next command's replies start
  // with its own 201.
  FW_LINK* reset(int n) {
    PDU_vInitLink(n);
    drain();
    return &PDU_links[n];
  }

  // Builds a command body: type 5, the link number in two bytes, the handle 0x00001234, the
  // sub-type and a four-byte data length. The upper two length bytes are fixed at zero, so data
  // must stay below 65536 bytes.
  std::vector<Reply> command(int link, uint8_t subType, const Bytes& data) {
    Bytes body = {5, static_cast<uint8_t>(link >> 8), static_cast<uint8_t>(link), 0x00, 0x00, 0x12,
                  0x34, subType, 0, 0, static_cast<uint8_t>(data.size() >> 8),
                  static_cast<uint8_t>(data.size())};
    body.insert(body.end(), data.begin(), data.end());
    // The message gets a heap copy and this function does not delete it afterwards; it only
    // releases the message, once the handler is done.
    auto* raw = new uint8_t[body.size()];
    std::memcpy(raw, body.data(), body.size());
    USER_MSG* msg = PDU_pNewUserMsg(raw, static_cast<int32_t>(body.size()));
    PDU_vHandleComParamCmd(&PDU_links[link], msg);
    PDU_vReleaseUserMsg(msg);
    // drain does not wait, so anything the channel still holds has to be on the socket first.
    i2sFlush(&i2sClientChannel);
    return drain();
  }

  // Everything the server wrote so far, split into messages.
  std::vector<Reply> drain() {
    Bytes all;
    pollfd p{fds_[1], POLLIN, 0};
    // With a timeout of zero this takes what is already there and stops, so a command without an
    // answer gives an empty list instead of a hang.
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      uint8_t buf[4096];
      ssize_t n = read(fds_[1], buf, sizeof buf);
      if (n <= 0) break;
      all.insert(all.end(), buf, buf + n);
    }
    std::vector<Reply> out;
    size_t at = 0;
    // Each message is a four-byte length followed by that many body bytes. The length does not
    // count itself, hence the step of 4 + len. The loop relies on whole messages having arrived.
    while (at + 4 <= all.size()) {
      const uint32_t len = be(&all[at], 4);
      const uint8_t* b = &all[at + 4];
      Reply r;
      r.raw.assign(b, b + len);
      r.type = b[0];
      if (r.type == 4) {
        // An acknowledgement has its handle at byte 3 and its code at byte 11 of the body.
        r.hCop = be(b + 3, 4);
        r.code = static_cast<uint16_t>(be(b + 11, 2));
      } else if (r.type == 5) {
        r.subType = b[7];
        // The data length at byte 8 excludes the closing zero byte, so that byte shows up only in
        // raw.
        const uint32_t n = be(b + 8, 4);
        r.data.assign(b + 12, b + 12 + n);
      } else if (r.type == 9) {
        // The text starts at byte 10 and ends at its NUL.
        r.text.assign(reinterpret_cast<const char*>(b + 10));
      }
      out.push_back(r);
      at += 4 + len;
    }
    return out;
  }

  // Log lines are mixed in between the other replies, so tests that count or index replies remove
  // them first.
  static std::vector<Reply> withoutLogs(const std::vector<Reply>& all) {
    std::vector<Reply> out;
    for (const Reply& r : all) {
      if (r.type != 9) out.push_back(r);
    }
    return out;
  }
  // Gives the codes in the order sent. An accepted command yields 201, 0 and a refused one 201,
  // the error, 0. The final 0 comes in both cases, so only the code in the middle tells them
  // apart.
  static std::vector<uint16_t> ackCodes(const std::vector<Reply>& all) {
    std::vector<uint16_t> codes;
    for (const Reply& r : all) {
      if (r.type == 4) codes.push_back(r.code);
    }
    return codes;
  }
  // The whole line must match, not just a part of it.
  static bool logged(const std::vector<Reply>& all, const std::string& text) {
    for (const Reply& r : all) {
      if (r.type == 9 && r.text == text) return true;
    }
    return false;
  }

  // An empty read-back still counts as two replies, so a link without one returns empty data and
  // passes these checks. The count is checked with EXPECT and a return because ASSERT cannot be
  // used in a function that returns a value.
  Bytes readAltl(int link) {
    auto replies = withoutLogs(command(link, VCI_TYP_PARAM_ALTL_R, {}));
    EXPECT_EQ(replies.size(), 2u);
    if (replies.size() != 2) return {};
    EXPECT_EQ(replies[0].code, 201);
    EXPECT_EQ(replies[1].type, 5);
    EXPECT_EQ(replies[1].subType, 4);
    return replies[1].data;
  }
  Bytes readPl(int link) {
    auto replies = withoutLogs(command(link, VCI_TYP_PARAM_PL_R, {}));
    EXPECT_EQ(replies.size(), 2u);
    if (replies.size() != 2) return {};
    EXPECT_EQ(replies[1].subType, 5);
    return replies[1].data;
  }

  int fds_[2] = {-1, -1};
};

// The read-back can be longer than the set that is accepted, because some link types append a
// count byte and a URID entry to it.
struct LinkCase {
  const char* name;
  int link;
  uint32_t setLength;   // combined set accepted exactly
  uint16_t readLength;  // ALTL read-back length
  uint16_t plLength;    // physical-layer read-back length
};

// One link number per kind of link. Where the two lengths differ, the difference is the tail: 173
// + 1 + 22 = 196 for Tp20, 190 + 1 + 24 = 215 for Tp16 and 145 + 1 + 22 = 168 for Kw1281Tp16.
// Kw1281KLine has no read-back at all.
const LinkCase kLinks[] = {
    {"Kwp2000KLine", 320, 251, 251, 7}, {"Iso15765", 0, 212, 212, 68},
    {"Tp20", 200, 173, 196, 68},        {"RawCan", 322, 53, 53, 68},
    {"MonitorCan", 382, 418, 418, 0},   {"MonitorKLine", 385, 418, 418, 0},
    {"Tp16", 260, 190, 215, 68},        {"Kw1281KLine", 386, 102, 0, 0},
    {"Kw1281Tp16", 387, 145, 168, 68},
};

// A combined set with distinct bytes that passes every bound: counts at
// their room, lengths within their buffers.
Bytes validSet(const CP_LINK_PROFILE& p, unsigned seed) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(seed);
  Bytes out;
  for (const comparam_Set* set : {p.app, p.tp}) {
    // A link type may lack one of the two sets; the other then makes up the whole command.
    if (set == nullptr) continue;
    Bytes wire(set->wireLength);
    for (auto& b : wire) b = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < set->fieldCount; ++i) {
      const comparam_Field& f = set->fields[i];
      // Such a field has no bytes in the command, so there is nothing to fill.
      if (f.flags & CPF_STORED_ONLY) continue;
      uint8_t* w = wire.data() + f.wire;
      // A list count gets its maximum. Another bounded field is reduced modulo its maximum plus
      // one, so with a maximum of 12 a random 200 becomes 200 % 13 = 5. A maximum of 0 means no
      // bound, and the random bytes stay.
      if (f.flags & CPF_LIST_COUNT) comparam_vPutBE(w, f.width, f.max);
      else if (f.max != 0) comparam_vPutBE(w, f.width, comparam_ulGetBE(w, f.width) % (f.max + 1u));
    }
    out.insert(out.end(), wire.begin(), wire.end());
  }
  return out;
}

class EveryLink : public ComParamCommand, public ::testing::WithParamInterface<LinkCase> {};

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Links, EveryLink, ::testing::ValuesIn(kLinks),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_P(EveryLink, ReadBackCarriesTheTypesLengths) {
  const LinkCase& c = GetParam();
  reset(c.link);
  const Bytes altl = readAltl(c.link);
  EXPECT_EQ(altl.size(), c.readLength);
  EXPECT_EQ(readPl(c.link).size(), c.plLength);
  // The length function must agree with what the read-back really carries.
  EXPECT_EQ(PDU_uwGetAltlParamLength(&PDU_links[c.link]), c.readLength);
}

TEST_P(EveryLink, SetWrittenThenReadBackRoundTrips) {
  const LinkCase& c = GetParam();
  FW_LINK* link = reset(c.link);
  const CP_LINK_PROFILE& p = CP_rProfile(link->linkType);
  Bytes set = validSet(p, static_cast<unsigned>(c.link) + 11);
  // The acknowledge delay lies 81 bytes into the transport set, which follows 101 application
  // bytes. A fixed non-zero value keeps out the special case of zero, which is stored as 10.
  if (link->linkType == LINK_TYPE_TP16) comparam_vPutBE(&set[101 + 81], 4, 0x01020304);
  auto replies = command(c.link, VCI_TYP_PARAM_ALTL, set);
  EXPECT_EQ(ackCodes(replies), (std::vector<uint16_t>{201, 0}));
  EXPECT_TRUE(logged(replies, "VCI_TYP_PARAM_ALTL error: 0"));
  if (c.readLength == 0) {  // KW1281 on K-line: no read-back; the block holds the set
    Bytes back(102);
    comparam_vEncode(comparam_setW102, link->transport->bytes, back.data());
    EXPECT_EQ(back, set);
    return;
  }
  const Bytes altl = readAltl(c.link);
  ASSERT_GE(altl.size(), set.size());
  // Only as many bytes as were sent are compared; some types add a URID tail to the read-back.
  EXPECT_EQ(Bytes(altl.begin(), altl.begin() + static_cast<long>(set.size())), set);
}

TEST_P(EveryLink, WrongLengthIsRefusedWith302AndChangesNothing) {
  const LinkCase& c = GetParam();
  FW_LINK* link = reset(c.link);
  const comparam_TransportLayer before = *link->transport;
  const bool atLeast = link->linkType == LINK_TYPE_MONITOR;
  for (uint32_t length : {c.setLength - 1, c.setLength + 1, 0u}) {
    // Monitor links accept any length from their set length upwards, so one byte too many is no
    // error for them.
    if (atLeast && length > c.setLength) continue;
    SCOPED_TRACE(length);
    auto replies = command(c.link, VCI_TYP_PARAM_ALTL, Bytes(length, 0x01));
    EXPECT_EQ(ackCodes(replies), (std::vector<uint16_t>{201, 302, 0}));
    EXPECT_TRUE(logged(replies, "VCI_TYP_PARAM_ALTL error: 302"));
    // Compares the whole transport block, so even a set copied in part before the refusal would
    // show.
    EXPECT_EQ(std::memcmp(&before, link->transport, sizeof before), 0);
  }
}

// The log lines that name a wrong combined-set length, by link type.
TEST_F(ComParamCommand, WrongLengthLogTexts) {
  struct Row { int link; uint32_t length; std::vector<std::string> lines; };
  const Row rows[] = {
      {0, 213, {"Invalid length of param set 213. SET_COM_PARAMS command ignored. Expected: 212 or 235"}},
      {320, 250, {"Invalid length of param set 250. SET_COM_PARAMS command ignored. Expected: 251 or 274"}},
      {200, 174, {"Invalid length of param set. SET_COM_PARAMS command ignored. Data size expected: 101 + 72 = 173 got: 174"}},
      {260, 189, {"Invalid length of param set. SET_COM_PARAMS command ignored. Data size expected: 101 + 89 = 190 got: 189"}},
      {322, 52, {"Invalid length of param set. SET_COM_PARAMS command ignored."}},
      {383, 417, {"Invalid length of param set. SET_COM_PARAMS command ignored."}},
      {386, 101, {"Invalid length of param set. SET_COM_PARAMS command ignored. 101", "dataSize:101",
                  "LEN_OF_MSP_KW1281_PARAM_SET:102"}},
      {400, 146, {"Invalid length of param set. SET_COM_PARAMS command ignored. 146", "dataSize:146",
                  "LEN_OF_KW1281_TP16_3_PARAM_SET + LEN_OF_KW1281_TP16_2_PARAM_SET:145"}},
  };
  for (const Row& r : rows) {
    reset(r.link);
    auto replies = command(r.link, VCI_TYP_PARAM_ALTL, Bytes(r.length, 0));
    // Each listed line must appear, but others may appear as well. The KW1281 links spread their
    // report over three lines.
    for (const std::string& line : r.lines) EXPECT_TRUE(logged(replies, line)) << line;
  }
}

TEST_F(ComParamCommand, LongerSetsAcceptedWhereTheTypeAllowsThem) {
  // code is not compared directly: it only decides whether two or three acknowledgements are
  // expected.
  struct Row { int link; uint32_t length; uint16_t code; };
  const Row rows[] = {{0, 235, 0}, {0, 236, 302}, {320, 274, 0}, {384, 419, 0}, {384, 600, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.link);
    FW_LINK* link = reset(r.link);
    Bytes set = validSet(CP_rProfile(link->linkType), 5);
    set.resize(r.length, 0);
    // The 23 extra bytes are one count byte and a 22-byte entry. 235 - 23 = 212 and 274 - 23 =
    // 251, so the count sits directly behind the set. The entry itself stays all zeros.
    if (r.length == 235 || r.length == 274) {  // trailing count byte and one 22-byte URID entry
      set[r.length - 23] = 1;
    }
    auto codes = ackCodes(command(r.link, VCI_TYP_PARAM_ALTL, set));
    EXPECT_EQ(codes.back(), 0);
    EXPECT_EQ(codes.size(), r.code == 0 ? 2u : 3u);
  }
}

TEST_F(ComParamCommand, TrailingUridEntryReachesTheUridTable) {
  FW_LINK* link = reset(0);
  Bytes set = validSet(CP_rProfile(link->linkType), 9);
  const uint8_t entry[22] = {0, 0, 0, 7, 0, 5, 0, 0, 7, 0xE1, 0, 5, 0, 0, 7, 0xE9, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  set.push_back(1);
  set.insert(set.end(), entry, entry + 22);
  EXPECT_EQ(ackCodes(command(0, VCI_TYP_PARAM_ALTL, set)), (std::vector<uint16_t>{201, 0}));
  ASSERT_EQ(link->uridCopyLength, 22u);
  EXPECT_EQ(std::memcmp(link->uridCopy, entry, 22), 0);
  // Byte 212 is the count behind the 212-byte set. The wrong table is reported only in the log,
  // while the acknowledgements stay 201, 0.
  set[212] = 2;  // two entries announced, one given: refused, the set still counts
  auto replies = command(0, VCI_TYP_PARAM_ALTL, set);
  EXPECT_EQ(ackCodes(replies), (std::vector<uint16_t>{201, 0}));
  EXPECT_TRUE(logged(replies, "New URIDTable invalid"));
}

// Values that overrun their record are refused like a wrong length.
TEST_F(ComParamCommand, OutOfRoomValuesAreRefusedWith302) {
  // offset counts from the start of the combined set, with the application bytes first.
  struct Row { int link; unsigned offset; uint8_t value; };
  const Row rows[] = {
      {0, 137, 5},          // ECU timing table count
      {0, 70, 13},          // tester-present message length
      {320, 150, 13},       // change-speed message length
      {200, 85, 200},       // expected positive answer length
      {322, 34, 13},        // raw CAN change-speed length
      {382, 17, 101},       // monitor identifiers
      {386, 36, 13},        // KW1281 tester-present block length
      {387, 41, 13},        // KW1281-on-TP1.6 tester-present length
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.link);
    FW_LINK* link = reset(r.link);
    Bytes set = validSet(CP_rProfile(link->linkType), 2);
    // One byte is changed in a set that otherwise passes, so the refusal can come only from that
    // value.
    set[r.offset] = r.value;
    const comparam_TransportLayer tp = *link->transport;
    EXPECT_EQ(ackCodes(command(r.link, VCI_TYP_PARAM_ALTL, set)),
              (std::vector<uint16_t>{201, 302, 0}));
    EXPECT_EQ(std::memcmp(&tp, link->transport, sizeof tp), 0);
  }
}

TEST_F(ComParamCommand, TesterPresentGroupTakenOnlyFromTheCommandOnA163Links) {
  FW_LINK* link = reset(0);
  Bytes set = readAltl(0);
  // The message has twelve bytes of room, 58 to 69, and its length follows at 70.
  set[58] = 0x10;  // another tester-present request
  set[59] = 0x03;
  set[70] = 2;
  // With the timer cleared and the counter at 7, the later checks can tell whether a call
  // restarted the tester present.
  TIMER_vClear(&link->testerPresentTimer);
  link->testerPresentRepetitions = 7;
  // A ComPrimitive's own set keeps the stored group.
  EXPECT_EQ(PDU_SetComParamsALTL(link, 212, set.data(), 0), 0);
  EXPECT_EQ(link->application->a163.CP_TesterPresentMessage[0], 0x3E);
  EXPECT_EQ(link->testerPresentTimer.state, TIMER_STOPPED);
  // The command replaces it and makes the tester present due at once.
  EXPECT_EQ(ackCodes(command(0, VCI_TYP_PARAM_ALTL, set)), (std::vector<uint16_t>{201, 0}));
  EXPECT_EQ(link->application->a163.CP_TesterPresentMessage[0], 0x10);
  // The unary plus makes a copy of the field, so the check macro does not bind a reference to the
  // field itself.
  EXPECT_EQ(+link->application->a163.TesterPresentMessageLength, 2);
  EXPECT_EQ(link->testerPresentTimer.state, TIMER_RUNNING);
  EXPECT_EQ(link->testerPresentTimer.end, link->testerPresentTimer.start);
  EXPECT_EQ(link->testerPresentRepetitions, 0u);
  // The same group again is no change.
  TIMER_vClear(&link->testerPresentTimer);
  // Sending the same bytes again must not restart the timer, or a client repeating its set would
  // trigger extra tester presents.
  command(0, VCI_TYP_PARAM_ALTL, set);
  EXPECT_EQ(link->testerPresentTimer.state, TIMER_STOPPED);
}

TEST_F(ComParamCommand, TesterPresentGroupAlwaysTakenOnA101AndK63Links) {
  for (int n : {200, 260, 390}) {
    SCOPED_TRACE(n);
    FW_LINK* link = reset(n);
    Bytes set = n == 390 ? validSet(CP_rProfile(link->linkType), 4) : readAltl(n);
    // Cuts off the URID tail that a read-back brings along: on link 200 that leaves 173 of 196
    // bytes, the exact length a set must have.
    set.resize(CP_rProfile(link->linkType).app->wireLength + CP_rProfile(link->linkType).tp->wireLength);
    // In the shorter application set of link 390 the message starts at byte 29 instead of 58.
    const unsigned msgAt = n == 390 ? 29 : 58;
    set[msgAt] = 0x21;
    TIMER_vClear(&link->testerPresentTimer);
    link->testerPresentRepetitions = 3;
    EXPECT_EQ(PDU_SetComParamsALTL(link, static_cast<uint32_t>(set.size()), set.data(), 0), 0);
    const uint8_t stored = n == 390 ? link->application->k63.CP_TesterPresentMessage[0]
                                    : link->application->a101.CP_TesterPresentMessage[0];
    EXPECT_EQ(stored, 0x21);
    EXPECT_EQ(link->testerPresentTimer.state, TIMER_RUNNING);
    // Unlike on the A163 links, the repetition counter is not cleared here.
    EXPECT_EQ(link->testerPresentRepetitions, 3u);  // left as it is
  }
}

TEST_F(ComParamCommand, LinkFieldsFollowTheSet) {
  // Offsets into the combined set. A 0 in modeAt or sendTypeAt means that this link type is not
  // checked for that field. On links 0 and 320 the mode lies in the transport set, behind 163
  // application bytes.
  struct Row { int link; unsigned repeatAt; unsigned modeAt; unsigned sendTypeAt; };
  const Row rows[] = {{0, 109, 163 + 0, 72}, {320, 109, 163 + 18, 72}, {200, 48, 0, 72},
                      {387, 9, 0, 43}, {322, 17, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.link);
    FW_LINK* link = reset(r.link);
    Bytes set = validSet(CP_rProfile(link->linkType), 8);
    comparam_vPutBE(&set[r.repeatAt], 4, 3);
    if (r.modeAt) set[r.modeAt] = 2;
    if (r.sendTypeAt) set[r.sendTypeAt] = 1;
    if (r.link == 322) set[21] = 1;  // raw sequence mode
    ASSERT_EQ(ackCodes(command(r.link, VCI_TYP_PARAM_ALTL, set)), (std::vector<uint16_t>{201, 0}));
    // The link keeps its own copies of these values, so an accepted set must update them as well
    // as the stored blocks.
    EXPECT_EQ(link->maxNumberOfRequestRepetitions, 3u);
    if (r.modeAt) {
      EXPECT_EQ(link->requestMode, 2);
    }
    if (r.sendTypeAt) {
      EXPECT_EQ(link->sendtype, 1);
    }
    if (r.link == 322) {
      EXPECT_EQ(CP_ubRawSequenceMode(link), 1);
    }
  }
}

TEST_F(ComParamCommand, Tp16AckDelayAndResponseCodePosition) {
  struct Row { uint32_t tack; uint32_t stored; uint32_t rcOffset; uint32_t nrc; };
  const Row rows[] = {{0, 10, 0xFFFFFFFF, 6}, {5, 5, 3, 7}, {10, 10, 0, 6}};
  for (const Row& r : rows) {
    FW_LINK* link = reset(260);
    Bytes set = readAltl(260);
    // Drops the 25-byte tail of the read-back, leaving the 190 bytes that are accepted as a set.
    set.resize(190);
    comparam_vPutBE(&set[101 + 81], 4, r.tack);
    comparam_vPutBE(&set[39], 4, r.rcOffset);
    ASSERT_EQ(ackCodes(command(260, VCI_TYP_PARAM_ALTL, set)), (std::vector<uint16_t>{201, 0}));
    EXPECT_EQ(+link->transport->p89.CPM_XQTP_TAck, r.stored);
    EXPECT_EQ(+link->transport->p89.CPM_XQTP_NrcPosition, r.nrc);
    const Bytes back = readAltl(260);
    // Offset 182 is 101 + 81. A delay of 0 is kept as 10 but reads back as 0, while a delay set to
    // 10 reads back as 10, so the two stay distinguishable for the client.
    EXPECT_EQ(be(&back[182], 4), r.tack);
  }
}

TEST_F(ComParamCommand, Tp20ReadBackEndsWithByteOneAndTheDefaultUridEntry) {
  // sets is the length of the parameters before the tail, and entry is the expected URID entry
  // behind the count byte.
  struct Row { int link; unsigned sets; std::vector<uint8_t> entry; };
  const Row rows[] = {
      {200, 173, {0xFF, 0xFF, 0xFF, 0xFE, 1, 0, 0, 0, 7, 0x40, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 2, 1}},
      {260, 190, {0xFF, 0xFF, 0xFF, 0xFE, 0x10, 0x80, 1, 0, 0, 0, 7, 0x40, 0, 0, 2, 0, 0, 0, 7, 0x41,
                  0, 0, 2, 1}},
      {387, 145, std::vector<uint8_t>(22, 0)},
  };
  for (const Row& r : rows) {
    reset(r.link);
    const Bytes back = readAltl(r.link);
    // Checked first, because the lines below index into the tail.
    ASSERT_EQ(back.size(), r.sets + 1 + r.entry.size());
    EXPECT_EQ(back[r.sets], 1);
    EXPECT_EQ(Bytes(back.begin() + r.sets + 1, back.end()), r.entry);
  }
}

TEST_F(ComParamCommand, Kw1281ReadBackRequestMarksTheNextBlock) {
  FW_LINK* link = reset(386);
  Bytes block(102);
  comparam_vEncode(comparam_setW102, link->transport->bytes, block.data());
  block[36] = 2;  // two-byte tester-present block, handling on
  block[23] = 1;
  command(386, VCI_TYP_PARAM_ALTL, block);
  // The first set arrives with no read-back request before it, so the handling byte is stored as
  // sent.
  EXPECT_EQ(+link->transport->w102.CP_TesterPresentHandling, 1);
  // This link type sends no data back, but the request raises a flag that changes how the next set
  // is taken.
  EXPECT_TRUE(readAltl(386).empty());
  EXPECT_TRUE(CP_bKw1281ReadBackFlag());
  // The same bytes now store 2 instead of 1 as the handling, and taking the set clears the flag.
  auto replies = command(386, VCI_TYP_PARAM_ALTL, block);
  EXPECT_TRUE(logged(replies, "KW1281 SET_COM_PARAMS:102"));
  EXPECT_EQ(+link->transport->w102.CP_TesterPresentHandling, 2);
  EXPECT_FALSE(CP_bKw1281ReadBackFlag());
  command(386, VCI_TYP_PARAM_ALTL, block);  // flag consumed: taken as sent
  EXPECT_EQ(+link->transport->w102.CP_TesterPresentHandling, 1);
}

TEST_F(ComParamCommand, Kw1281Tp16ApplicationSetSurvivesLinkReset) {
  FW_LINK* link = reset(446);
  // The application set outlasts a link reset, so this all-zero check counts on no earlier test in
  // the same process having written to link 446.
  Bytes zero = readAltl(446);
  EXPECT_EQ(Bytes(zero.begin(), zero.begin() + 63), Bytes(63, 0));
  Bytes set = validSet(CP_rProfile(link->linkType), 6);
  ASSERT_EQ(ackCodes(command(446, VCI_TYP_PARAM_ALTL, set)), (std::vector<uint16_t>{201, 0}));
  reset(446);
  const Bytes back = readAltl(446);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 63), Bytes(set.begin(), set.begin() + 63));
  // Bytes 63 to 144 are the transport set. Unlike the application set before it, the reset returns
  // it to its defaults, which are encoded here for comparison.
  Bytes q82(82);
  comparam_vLoadDefaults(comparam_setQ82, q82.data());
  Bytes q82Wire(82);
  comparam_vEncode(comparam_setQ82, q82.data(), q82Wire.data());
  EXPECT_EQ(Bytes(back.begin() + 63, back.begin() + 145), q82Wire);  // transport set reset
}

// Every single-parameter identifier changes exactly its field's bytes.
TEST_F(ComParamCommand, SingleParameterChangesExactlyOneField) {
  struct Row { int link; const comparam_Set* set; unsigned wireBase; };
  // wireBase is where a set starts in the read-back: the I49 set follows 163 application bytes,
  // and the R8 set takes the last 8 of link 322's 53.
  const Row rows[] = {{0, &comparam_setA163, 0}, {0, &comparam_setI49, 163},
                      {322, &comparam_setR8, 45}, {382, &comparam_setM418, 0}};
  for (const Row& r : rows) {
    for (size_t i = 0; i < r.set->fieldCount; ++i) {
      const comparam_Field& f = r.set->fields[i];
      // A field with identifier 0 cannot be set alone. 166 and 167 write several fields at once
      // and are checked in the next test.
      if (f.paramId == 0 || f.paramId == 166 || f.paramId == 167) continue;
      SCOPED_TRACE(std::string(r.set->name) + "." + f.name);
      // Each field starts from a fresh link, so a change made by one cannot hide in the next.
      reset(r.link);
      const Bytes before = readAltl(r.link);
      Bytes cmd = {static_cast<uint8_t>(f.paramId), f.width};
      // The value bytes run A1, A2, A3 and so on; as they differ, a swapped byte order would show.
      for (unsigned b = 0; b < f.width; ++b) cmd.push_back(static_cast<uint8_t>(0xA1 + b));
      auto replies = command(r.link, VCI_TYP_PARAM_SINGLE, cmd);
      EXPECT_EQ(ackCodes(replies), (std::vector<uint16_t>{201, 0}));
      EXPECT_TRUE(logged(replies, "VCI_TYP_PARAM_SINGLE error: 0"));
      Bytes expect = before;
      // The expected image is the earlier read-back with only this field overwritten, so a change
      // anywhere else fails the comparison.
      std::memcpy(&expect[r.wireBase + f.wire], cmd.data() + 2, f.width);
      EXPECT_EQ(readAltl(r.link), expect);
      // The wrong width is refused and changes nothing.
      cmd[1] = static_cast<uint8_t>(f.width + 1);
      cmd.push_back(0);
      EXPECT_EQ(ackCodes(command(r.link, VCI_TYP_PARAM_SINGLE, cmd)),
                (std::vector<uint16_t>{201, 350, 0}));
      EXPECT_EQ(readAltl(r.link), expect);
    }
  }
}

TEST_F(ComParamCommand, SingleParameterSpecialCases) {
  FW_LINK* iso = reset(0);
  EXPECT_EQ(ackCodes(command(0, VCI_TYP_PARAM_SINGLE, {105, 1, 2})), (std::vector<uint16_t>{201, 0}));
  EXPECT_EQ(iso->requestMode, 2);
  // An unknown identifier on an ISO 15765-2 link is reported on standard
  // output, not in the client log.
  ::testing::internal::CaptureStdout();
  auto unknown = command(0, VCI_TYP_PARAM_SINGLE, {99, 1, 2});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "0 unknown paramID:99\n");
  EXPECT_EQ(ackCodes(unknown), (std::vector<uint16_t>{201, 350, 0}));
  EXPECT_FALSE(logged(unknown, "0 unknown paramID:99"));
  // Announces four value bytes but carries one. The next command lacks even the length byte.
  EXPECT_EQ(ackCodes(command(0, VCI_TYP_PARAM_SINGLE, {46, 4, 1})), (std::vector<uint16_t>{201, 350, 0}));
  EXPECT_EQ(ackCodes(command(0, VCI_TYP_PARAM_SINGLE, {46})), (std::vector<uint16_t>{201, 350, 0}));
  // Identifier 105 is accepted on link 0 but unknown on a raw CAN link.
  EXPECT_EQ(ackCodes(command(322, VCI_TYP_PARAM_SINGLE, {105, 1, 2})), (std::vector<uint16_t>{201, 350, 0}));

  FW_LINK* mon = reset(382);
  // The eight bytes are two four-byte values, first the mask and then the pattern.
  EXPECT_EQ(ackCodes(command(382, VCI_TYP_PARAM_SINGLE, {167, 8, 0, 0, 7, 0xFF, 0, 0, 7, 0xE8})),
            (std::vector<uint16_t>{201, 0}));
  EXPECT_EQ(+mon->transport->m418.CP_MonIdMask, 0x7FFu);
  EXPECT_EQ(+mon->transport->m418.CP_MonIdPattern, 0x7E8u);
  // The value is a count byte and four bytes per identifier: 1 + 2 x 4 = 9.
  EXPECT_EQ(ackCodes(command(382, VCI_TYP_PARAM_SINGLE, {166, 9, 2, 0, 0, 7, 0xE8, 0, 0, 7, 0xE9})),
            (std::vector<uint16_t>{201, 0}));
  EXPECT_EQ(+mon->transport->m418.CP_MonIdCount, 2);
  EXPECT_EQ(+mon->transport->m418.CP_MonIdList[1], 0x7E9u);
  EXPECT_EQ(+mon->transport->m418.CP_MonIdList[2], 0u);
  // More identifiers than the list holds, or than the value carries.
  Bytes many = {166, 200, 101};
  // The length byte agrees with the 200 value bytes, so only the count of 101 is wrong. The 199
  // bytes behind it would hold no more than 49 identifiers.
  many.resize(202, 0);
  EXPECT_EQ(ackCodes(command(382, VCI_TYP_PARAM_SINGLE, many)), (std::vector<uint16_t>{201, 350, 0}));
  // Two identifiers are announced, but five bytes carry the count and just one.
  EXPECT_EQ(ackCodes(command(382, VCI_TYP_PARAM_SINGLE, {166, 5, 2, 0, 0, 7, 0xE8})),
            (std::vector<uint16_t>{201, 350, 0}));
  // Still the two identifiers from before, so neither refused list was taken in part.
  EXPECT_EQ(+mon->transport->m418.CP_MonIdCount, 2);

  // Link types without identifiers change nothing and succeed.
  FW_LINK* tp20 = reset(200);
  const comparam_TransportLayer before = *tp20->transport;
  // The command is acknowledged as a success although nothing is stored, so success alone does not
  // tell a client that the value took effect.
  EXPECT_EQ(ackCodes(command(200, VCI_TYP_PARAM_SINGLE, {46, 4, 0, 0, 0, 1})), (std::vector<uint16_t>{201, 0}));
  EXPECT_EQ(std::memcmp(&before, tp20->transport, sizeof before), 0);
}

TEST_F(ComParamCommand, UridSubTypeAndUnknownSubType) {
  // The data starts with the number of entries; the first row has one entry of 22 bytes. 351
  // stands for a table that cannot be read, while 352 comes from links that take no table.
  struct Row { int link; Bytes data; uint16_t code; };
  const Row rows[] = {
      {0, {1, 0, 0, 0, 9, 0, 5, 0, 0, 7, 0xE0, 0, 5, 0, 0, 7, 0xE8, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {0, {2, 0, 0, 0, 9}, 351},
      {0, {}, 351},
      {200, {1, 0xFF}, 351},
      {382, {1}, 352},
      {386, {1}, 352},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.link);
    reset(r.link);
    auto replies = command(r.link, VCI_TYP_PARAM_URID, r.data);
    const std::vector<uint16_t> expect =
        r.code == 0 ? std::vector<uint16_t>{201, 0} : std::vector<uint16_t>{201, r.code, 0};
    EXPECT_EQ(ackCodes(replies), expect);
    if (r.code == 0) {
      EXPECT_TRUE(logged(replies, std::to_string(r.link) + " setting URID table successful"));
    }
    if (r.code == 351) {
      EXPECT_TRUE(logged(replies, std::to_string(r.link) + " setting URID table failed"));
    }
  }
  reset(0);
  // Any sub-type outside the known ones gives 353, with or without data.
  EXPECT_EQ(ackCodes(command(0, 6, {})), (std::vector<uint16_t>{201, 353, 0}));
  EXPECT_EQ(ackCodes(command(0, 0xFF, {1, 2})), (std::vector<uint16_t>{201, 353, 0}));
}

// Builds a 68-byte CAN set: the bit rate at 1, the number of candidate rates at 11 and the
// candidates from 12 on.
Bytes canSet(uint32_t baud, uint8_t candidates, uint32_t candidate) {
  Bytes s(68, 0);
  comparam_vPutBE(&s[1], 4, baud);
  comparam_vPutBE(&s[5], 2, 75);
  comparam_vPutBE(&s[7], 2, 20);
  s[9] = 1;
  s[11] = candidates;
  // At most twelve candidates are written, filling bytes 12 to 59. With a count of 13 only the
  // count byte is wrong, and the field at 60 stays intact.
  for (unsigned i = 0; i < candidates && i < 12; ++i) comparam_vPutBE(&s[12 + 4 * i], 4, candidate);
  comparam_vPutBE(&s[60], 4, 2000000);
  return s;
}

TEST_F(ComParamCommand, CanPhysicalLayerSet) {
  reset(0);
  // The default bus parameters before any set.
  Bytes def(68, 0);
  // Before any set the read-back shows 500000 bit/s, and the pair 80 and 15 appears twice, at
  // bytes 5 and 64.
  comparam_vPutBE(&def[1], 4, 500000);
  comparam_vPutBE(&def[5], 2, 80);
  comparam_vPutBE(&def[7], 2, 15);
  comparam_vPutBE(&def[64], 2, 80);
  comparam_vPutBE(&def[66], 2, 15);
  EXPECT_EQ(readPl(0), def);

  struct Row { Bytes set; uint16_t code; };
  const Row rows[] = {
      {canSet(250000, 0, 0), 0},
      {canSet(0, 2, 125000), 0},      // detection from the candidates
      {canSet(250000, 12, 500000), 0},
      {canSet(250000, 13, 500000), 302},
      {canSet(0, 0, 0), 302},         // no rate at all
      {canSet(0, 2, 0), 302},         // a zero candidate
      {Bytes(67, 0), 302},
      {Bytes(69, 0), 302},
  };
  for (const Row& r : rows) {
    // The link is not reset between rows, so a refused set has to leave the last accepted one
    // readable.
    const Bytes before = readPl(0);
    auto replies = command(0, VCI_TYP_PARAM_PL, r.set);
    EXPECT_TRUE(logged(replies, "VCI_TYP_PARAM_PL"));
    if (r.code == 0) {
      EXPECT_EQ(ackCodes(replies), (std::vector<uint16_t>{201, 0}));
      EXPECT_TRUE(logged(replies, "0 set CAN params"));
      EXPECT_EQ(readPl(0), r.set);
    } else {
      EXPECT_EQ(ackCodes(replies), (std::vector<uint16_t>{201, 302, 0}));
      EXPECT_EQ(readPl(0), before);
    }
  }
  auto replies = command(0, VCI_TYP_PARAM_PL, Bytes(67, 0));
  EXPECT_TRUE(logged(replies, "0 Invalid length of param set. SET_COM_PARAMS (Physical) command ignored. (67,68)"));
}

TEST_F(ComParamCommand, KLinePhysicalLayerSets) {
  // The first four bytes are the baud rate, 0x28A0 = 10400, followed by three single-byte values.
  const Bytes kline = {0x00, 0x00, 0x28, 0xA0, 0x01, 0x02, 0x03};
  struct Row { int link; Bytes set; std::vector<uint16_t> codes; };
  const Row rows[] = {
      {320, kline, {201, 0}},
      {320, Bytes(6, 1), {201, 302, 0}},
      {320, {0, 0, 0, 0, 1, 2, 3}, {201, 302, 0}},  // zero baud rate
      {386, Bytes(6, 1), {201, 0}},                  // only logged
      {386, kline, {201, 0}},
      {384, kline, {201, 0}},
      {384, Bytes(8, 1), {201, 302, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.link);
    reset(r.link);
    // The checks differ by link: link 386 acknowledges even six bytes as a success and only logs
    // the wrong length, while 320 and 384 refuse a wrong length with 302.
    auto replies = command(r.link, VCI_TYP_PARAM_PL, r.set);
    EXPECT_EQ(ackCodes(replies), r.codes);
    if (r.link == 386 && r.set.size() == 6) {
      EXPECT_TRUE(logged(replies, "VCI_TYP_PARAM_PL KW1281 Kline error 6 7"));
    }
    if (r.link == 386 && r.set.size() == 7) {
      EXPECT_TRUE(logged(replies, "VCI_TYP_PARAM_PL KW1281 Kline ok"));
    }
  }
  reset(320);
  command(320, VCI_TYP_PARAM_PL, kline);
  // Without K-line layers (linkserv_vector) the set is checked and applied
  // to nothing; its read-back is all zeros.
  EXPECT_EQ(readPl(320), kEngineHasKLine ? kline : Bytes(7, 0));
}

// The read-back and value-list messages byte for byte.
TEST_F(ComParamCommand, ReadBackAndValueListWireLayout) {
  reset(322);
  auto replies = withoutLogs(command(322, VCI_TYP_PARAM_ALTL_R, {}));
  ASSERT_EQ(replies.size(), 2u);
  const Bytes& rb = replies[1].raw;
  // A 12-byte header, 53 data bytes and one closing zero that the length field does not count.
  ASSERT_EQ(rb.size(), 12u + 53u + 1u);
  // Bytes 1 and 2 are the link number, 0x0142 = 322. The handle 0x1234 from the command comes back
  // unchanged.
  EXPECT_EQ(Bytes(rb.begin(), rb.begin() + 12),
            (Bytes{5, 0x01, 0x42, 0x00, 0x00, 0x12, 0x34, 4, 0, 0, 0, 53}));
  EXPECT_EQ(rb.back(), 0);

  const uint32_t values[] = {126, 10400};
  // A value list belongs to no command, so its handle is FF FF FF FF. The data length is 2 x 4 =
  // 8.
  PDU_PutUserMsg_List(7, values, 2);
  replies = withoutLogs(drain());
  ASSERT_EQ(replies.size(), 1u);
  // Two zero bytes close this message, where a read-back ends in one.
  EXPECT_EQ(replies[0].raw, (Bytes{5, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF, 6, 0, 0, 0, 8, 0, 0, 0, 126, 0,
                                   0, 0x28, 0xA0, 0, 0}));
}

}  // namespace

namespace {

// Arbitrary client bytes on every link type and sub-type: every command
// ends with its final answer and nothing reads or writes out of bounds
// (checked by the sanitizers).
TEST_F(ComParamCommand, ArbitraryDataNeverBreaksTheCommand) {
  std::mt19937 rng(1106);
  for (const LinkCase& c : kLinks) {
    // The link is reset once per type and not per round, so later commands also meet whatever
    // state the random ones before them left.
    reset(c.link);
    for (int round = 0; round < 60; ++round) {
      // Covers 0 to 6, which includes the unknown sub-type 6.
      const uint8_t subType = static_cast<uint8_t>(rng() % 7);
      // Besides short and arbitrary lengths, these hit the lengths that get past the size checks:
      // 7 and 68 for the physical layer, the exact set, and the set with one URID entry.
      const size_t sizes[] = {0, 1, 2, 3, 7, 8, 68, c.setLength, c.setLength + 23, 500};
      Bytes data(sizes[rng() % std::size(sizes)]);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      // About half of the data starts with 0 to 3, so that a URID table often announces a small
      // number of entries and is read further than its first byte.
      if (!data.empty() && rng() % 2) data[0] = static_cast<uint8_t>(rng() % 4);
      auto replies = withoutLogs(command(c.link, subType, data));
      ASSERT_FALSE(replies.empty());
      EXPECT_EQ(replies.front().code, 201);
      const Reply& last = replies.back();
      // A read-back ends with its data message; the other commands end with acknowledgement 0,
      // even after an error.
      EXPECT_TRUE(last.type == 5 || (last.type == 4 && last.code == 0));
    }
  }
}

}  // namespace
