// The ISO 14230 data link's framing against generated lines: answers of
// 1-255 data bytes in every header form with gaps of 0 to P1max between
// their bytes, frames to other testers and from other sources, stray bytes,
// cut frames and bad checksums before them, straight after one another or
// after pauses longer than P1max; the same lines handed over by a device
// that lags the line by up to 10 ms, in batches, with start-of-message
// indications, on the base's clock. The oracle is the rule of the line: a
// frame begins after a pause longer than P1max or right after the last byte
// of a whole, valid frame before it; after a frame that failed at its
// header's length nothing is a frame until the line has been quiet for
// longer than P1max; its header gives its length; a whole frame to the
// tester with its checksum right is a result; a frame to the tester that
// breaks off ends with 4200 (its length not yet known) or 4402; anything
// else is dropped whole, never searched for a frame inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "protocol_server/controller/kline_base.h"
#include "protocol_server/protocols/iso14230.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Outcome = std::vector<std::pair<uint16_t, Bytes>>;  // (error code or 0, result)

constexpr uint8_t kTester = 0xF1;
constexpr uint8_t kEcu = 0x10;
constexpr uint32_t kP1MaxUs = 20000;

// A header form of the link: its key bytes and the frames its ECU sends.
struct Form {
  const char* name;
  uint8_t keys[2];
  bool address;     // frames carry target and source
  int lengthByte;   // 0 never, 1 always, 2 above 63 data bytes
  int plainOwn;     // the link's own format bytes without address bytes: 0 none, 1 length in it, 2 any, 3 only 00
  bool obd;
};

const Form kForms[] = {
    {"address bytes", {0xEF, 0x8F}, true, 2, 0, false},
    {"address bytes and a length byte", {0x6E, 0x8F}, true, 1, 0, false},
    {"no address bytes", {0xD5, 0x8F}, false, 0, 1, false},
    {"no address bytes and a length byte", {0xD6, 0x8F}, false, 1, 3, false},
    {"the forms of 57 8F", {0x57, 0x8F}, false, 2, 2, false},
    {"ISO 9141-2", {0x08, 0x08}, false, 0, 0, true},
};

uint8_t sum(const Bytes& b, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + b[i]);
  return s;
}

Bytes sealed(Bytes f) {
  f.push_back(sum(f, f.size()));
  return f;
}

// A frame of the form with `data`, to `target` from `source` (the ISO
// 9141-2 form always to the tester).
Bytes frameOf(const Form& form, const Bytes& data, uint8_t target = kTester, uint8_t source = kEcu) {
  Bytes f;
  const size_t n = data.size();
  if (form.obd) {
    f = {0x48, 0x6B, source};
  } else {
    const bool withLength = form.lengthByte == 1 || (form.lengthByte == 2 && n > 63);
    const uint8_t a = form.address ? 0x80 : 0x00;
    f.push_back(static_cast<uint8_t>(withLength ? a : (a | n)));
    if (form.address) {
      f.push_back(target);
      f.push_back(source);
    }
    if (withLength) f.push_back(static_cast<uint8_t>(n));
  }
  f.insert(f.end(), data.begin(), data.end());
  return sealed(f);
}

// The oracle's length of a frame: the whole length, 0 while not known, -1
// where the header cannot give it.
int32_t oracleLength(const KLINE_CONTROLLER* c, const Form& form, const Bytes& f) {
  // The ISO 9141-2 form's length comes from the OBD service and PID tables
  // (tested on their own).
  if (form.obd) return iso14230_GetMsgLength(c, f.data(), static_cast<uint32_t>(f.size()));
  const uint8_t fmt = f[0];
  if ((fmt & 0x3F) != 0) return (fmt & 0x3F) + ((fmt & 0xC0) != 0 ? 4 : 2);
  if ((fmt & 0xC0) != 0) return f.size() < 4 ? 0 : f[3] + 5;
  return f.size() < 2 ? 0 : f[1] + 3;
}

bool oracleToTester(const Form& form, const Bytes& f) {
  if (form.obd) {
    const Bytes fn = {0x68, 0x6A, 0xF1}, ph = {0x48, 0x6B};
    const auto prefix = [&](const Bytes& h) {
      for (size_t i = 0; i < f.size() && i < h.size(); ++i)
        if (f[i] != h[i]) return false;
      return true;
    };
    return prefix(fn) || prefix(ph);
  }
  if ((f[0] & 0x80) != 0) return f.size() >= 2 && f[1] == kTester;
  if ((f[0] & 0xC0) != 0) return false;
  switch (form.plainOwn) {
    case 1: return (f[0] & 0x3F) != 0;
    case 2: return true;
    case 3: return f[0] == 0;
    default: return false;
  }
}

bool oracleAnswersUs(const Form& form, const Bytes& f) {
  if (sum(f, f.size() - 1) != f.back()) return false;
  if (form.obd) return f.size() <= 3 || (f[0] == 0x48 && f[1] == 0x6B) || (f[0] == 0x68 && f[1] == 0x6A && f[2] == 0xF1);
  return (f[0] & 0x80) == 0 || f[1] == kTester;
}

struct LineByte {
  uint8_t byte;
  uint32_t stamp;  // its end on the line, us
};

Outcome oracle(const KLINE_CONTROLLER* c, const Form& form, const std::vector<LineByte>& line, uint32_t charUs) {
  Outcome out;
  Bytes current;
  uint32_t last = 0;
  const auto close = [&]() {
    if (current.empty()) return;
    const int32_t n = oracleLength(c, form, current);
    if (n < 0 || static_cast<size_t>(n) == current.size()) {
      if (oracleAnswersUs(form, current)) out.emplace_back(0, current);
    } else if (oracleToTester(form, current)) {
      out.emplace_back(n == 0 ? ISO14230_ERR_LENGTH_TIMEOUT : ISO14230_ERR_BYTE_TIMEOUT, Bytes{});
    }
    current.clear();
  };
  bool dropping = false;  // the rest of the line after a frame that failed, up to a pause
  for (const LineByte& b : line) {
    if ((dropping || !current.empty()) && b.stamp - last > charUs + kP1MaxUs) {
      close();
      dropping = false;
    }
    last = b.stamp;
    if (dropping) continue;
    current.push_back(b.byte);
    const int32_t n = oracleLength(c, form, current);
    if (n > 0 && current.size() >= static_cast<size_t>(n)) {
      dropping = sum(current, current.size() - 1) != current.back();
      if (dropping) current.clear();
      close();
    }
  }
  close();
  return out;
}

// One piece of the line: bytes, the pause before them, and whether the
// inter-byte time-out falls due in that pause.
struct Piece {
  Bytes bytes;
  uint32_t pauseUs;
  std::vector<uint32_t> gapsUs;  // before each byte after the first
  bool timeOutFirst;
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  // A gap inside a frame: 0 to P1max, its ends often.
  uint32_t gap() {
    switch (below(4)) {
      case 0: return 0;
      case 1: return kP1MaxUs;
      default: return below(kP1MaxUs + 1);
    }
  }
  Bytes data(size_t n) {
    Bytes d(n);
    for (uint8_t& b : d) b = static_cast<uint8_t>(below(256));
    return d;
  }
  Bytes answer(const Form& form) {
    if (form.obd) {
      static const uint8_t kPids[3][2] = {{0x0C, 2}, {0x0D, 1}, {0x00, 4}};
      const auto& pid = kPids[below(3)];
      Bytes d = {0x41, pid[0]};
      const Bytes rest = data(pid[1]);
      d.insert(d.end(), rest.begin(), rest.end());
      return frameOf(form, d);
    }
    const uint32_t most = form.lengthByte == 0 ? 63 : 255;
    Bytes d = data(1 + below(most));
    d[0] = 0x61;
    return frameOf(form, d);
  }
  Bytes piece(const Form& form) {
    switch (below(7)) {
      case 0: {  // a frame to another tester (in the ISO 9141-2 form one of a header it does not know)
        if (form.obd) return sealed({0x81, 0x61, 0x01});
        const Form addressed = kForms[0];
        return frameOf(addressed, data(1 + below(20)), 0xF2 + below(3));
      }
      case 1:  // from another source
        return form.obd ? frameOf(form, {0x41, 0x0D, 0x20}, kTester, 0x12)
                        : frameOf(form.address ? form : kForms[0], {0x61, 0x05}, kTester, 0x12);
      case 2:  // stray bytes
        return data(1 + below(3));
      case 3: {  // a cut answer
        Bytes f = answer(form);
        f.resize(1 + below(static_cast<uint32_t>(f.size() - 1)));
        return f;
      }
      case 4: {  // a bad checksum
        Bytes f = answer(form);
        f.back() = static_cast<uint8_t>(f.back() + 1 + below(255));
        return f;
      }
      default:
        return answer(form);
    }
  }
  std::vector<Piece> line(const Form& form) {
    std::vector<Piece> pieces;
    const uint32_t count = 1 + below(4);
    for (uint32_t i = 0; i < count; ++i) {
      Piece p;
      p.bytes = i + 1 == count ? answer(form) : piece(form);
      const bool paused = below(2) == 0;
      p.pauseUs = paused ? kP1MaxUs + 1 + below(60000) : gap();
      // The time-out falls due in a pause only once the line has been quiet
      // longer than it bounds (P1max and the timer's own slack).
      p.timeOutFirst = p.pauseUs > kP1MaxUs + 4000 && below(2) == 0;
      for (size_t j = 1; j < p.bytes.size(); ++j) p.gapsUs.push_back(gap());
      pieces.push_back(std::move(p));
    }
    return pieces;
  }

 private:
  std::mt19937 rng_;
};

class Iso14230FramingTest : public ::testing::Test {
 protected:
  void SetUp() override { kbase_vReset(); }

  void start(const Form& form) {
    iso14230_vInit();
    c = iso14230_GetChannel(0);
    c->cp.CP_PhysReqTargetAddr = kEcu;
    c->cp.CP_TesterSourceAddress = kTester;
    c->cp.CP_RequestAddrMode = 1;
    c->cp.CP_P1Max = kP1MaxUs / 100;
    c->byteTimeout = charUs() / 100 + c->cp.CP_P1Max;
    c->keyBytes[0] = form.keys[0];
    c->keyBytes[1] = form.keys[1];
    c->iso9141Form = form.obd ? 1 : 0;
    c->state = ISO14230_IDLE;
  }
  uint32_t charUs() const { return 1000000u * iso14230_BitsPerCharacter(0) / kbase.baudrate; }
  void quiet() {
    if (c->state == ISO14230_RECEIVING) iso14230_vRxTimeout(0, c->rxCount);
  }
  Outcome outcome() const {
    Outcome out;
    for (const ISO14230_EVENT& e : c->events) {
      if (e.type == ISO14230_EVENT_TYPE_RESULT) out.emplace_back(0, e.data);
      if (e.type == ISO14230_EVENT_TYPE_ERROR) out.emplace_back(e.error, Bytes{});
    }
    return out;
  }

  KLINE_CONTROLLER* c = nullptr;
};

std::string hex(const std::vector<LineByte>& line);

int64_t g_nowUs = 0;
uint64_t clockMs() { return static_cast<uint64_t>(g_nowUs / 1000); }

// The same lines from a device that hands each byte over late, in batches
// of up to `batchUs` of line time, its line stamp kept, and that indicates
// the start of a message after a pause: the base's clock runs on, and the
// layer's timer falls due as the base runs it (after a read at or past its
// deadline).
class Iso14230HandOverTest : public Iso14230FramingTest {
 protected:
  void SetUp() override {
    Iso14230FramingTest::SetUp();
    kbase_vSetClock(clockMs);
  }
  void TearDown() override { kbase_vSetClock(nullptr); }

  // The base's clock runs to `us`; the timers due before then run.
  void runTo(int64_t us) {
    for (;;) {
      KBASE_TIMER& t = kbase.timers[ISO14230_TIMER];
      if (t.callback == nullptr || t.deadline * 1000 >= us) break;
      g_nowUs = std::max<int64_t>(g_nowUs, t.deadline * 1000);
      const KBASE_TIMER due = t;
      t.callback = nullptr;
      due.callback(0, due.argument);
    }
    g_nowUs = std::max<int64_t>(g_nowUs, us);
  }
  static int64_t handedAt(uint32_t stamp, uint32_t batchUs) {
    return batchUs == 0 ? stamp : (static_cast<int64_t>(stamp) / batchUs + 1) * batchUs;
  }
};

TEST_F(Iso14230HandOverTest, LinesHandedOverLateGiveWhatTheRuleOfTheLineSays) {
  Generator gen(20261219);
  uint32_t results = 0, errors = 0;
  for (int n = 0; n < 2400; ++n) {
    const Form& form = kForms[n % (sizeof kForms / sizeof kForms[0])];
    start(form);
    const uint32_t batchUs = gen.below(4) == 0 ? 0 : 1 + gen.below(10000);
    uint32_t stamp = 1000000 + gen.below(1000000);
    g_nowUs = stamp;
    std::vector<LineByte> line;
    for (const Piece& p : gen.line(form)) {
      for (size_t i = 0; i < p.bytes.size(); ++i) {
        stamp += charUs() + (i == 0 ? p.pauseUs : p.gapsUs[i - 1]);
        line.push_back({p.bytes[i], stamp});
        runTo(handedAt(stamp, batchUs));
        // After a pause the device indicates the message it begins.
        if (i == 0 && p.pauseUs > kP1MaxUs) {
          kbase_vSetLineStamp(stamp);
          iso14230_vLineEvent(0, KBASE_EVENT_START_OF_MESSAGE);
        }
        kbase_vSetLineStamp(stamp);
        iso14230_vRxByte(0, p.bytes[i]);
      }
    }
    runTo(static_cast<int64_t>(stamp) + 200000);
    const Outcome expected = oracle(c, form, line, charUs());
    ASSERT_EQ(outcome(), expected) << form.name << " #" << n << " batch " << batchUs << " us: " << hex(line);
    ASSERT_EQ(c->state, ISO14230_IDLE);
    for (const auto& e : expected) (e.first == 0 ? results : errors) += 1;
  }
  EXPECT_GT(results, 700u);
  EXPECT_GT(errors, 70u);
}

std::string hex(const std::vector<LineByte>& line) {
  std::string s;
  char b[16];
  for (const LineByte& x : line) {
    std::snprintf(b, sizeof b, "%02X@%u ", x.byte, static_cast<unsigned>(x.stamp));
    s += b;
  }
  return s;
}

TEST_F(Iso14230FramingTest, GeneratedLinesGiveWhatTheRuleOfTheLineSays) {
  Generator gen(20261218);
  uint32_t results = 0, errors = 0;
  for (int n = 0; n < 3200; ++n) {
    const Form& form = kForms[n % (sizeof kForms / sizeof kForms[0])];
    start(form);
    uint32_t stamp = 1000000 + gen.below(1000000);
    std::vector<LineByte> line;
    for (const Piece& p : gen.line(form)) {
      if (p.timeOutFirst) quiet();
      for (size_t i = 0; i < p.bytes.size(); ++i) {
        stamp += charUs() + (i == 0 ? p.pauseUs : p.gapsUs[i - 1]);
        line.push_back({p.bytes[i], stamp});
        kbase_vSetLineStamp(stamp);
        iso14230_vRxByte(0, p.bytes[i]);
      }
    }
    quiet();
    const Outcome expected = oracle(c, form, line, charUs());
    ASSERT_EQ(outcome(), expected) << form.name << " #" << n << ": " << hex(line);
    ASSERT_EQ(c->state, ISO14230_IDLE);
    for (const auto& e : expected) (e.first == 0 ? results : errors) += 1;
  }
  // The lines reach both ends of the rule.
  EXPECT_GT(results, 1000u);
  EXPECT_GT(errors, 100u);
}

}  // namespace
