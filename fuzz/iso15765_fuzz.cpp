// Fuzz target over the ISO 15765-2 receive path: an ISO 15765-2 link (the
// real engine, CAN controller layer and ISO 15765-2 layer over a scripted
// PassThru device that echoes every frame) sends a request, and the input
// plays the bus: frames from the ECU's response identifier and from others,
// pauses that let the layer's and the engine's time-outs run out, and
// engine steps. Every input ends with the link closed and its record reset.
//
// Input: byte 0 picks the request (bit 0: a 40-byte request, so that the
// ECU's flow control is read too; bit 1: unlimited responses); then records
// of one operation byte, low two bits:
//   0  a frame from 0x7E8 of (op >> 2) % 9 bytes, taken from the input
//   1  the same from the identifier 0x7E0 + next byte % 16
//   2  (op >> 2) milliseconds pass (63: one second)
//   3  (op >> 2) + 1 engine steps
//
// Built with libFuzzer by fuzz/build.sh (clang); with ZV_FUZZ_REPLAY it is
// the corpus replay test that ctest runs under ASan and UBSan.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol_server/controller/controller_install.h"
#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/pdu_task.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/engine/wire.h"
#include "protocol_server/protocols/protocols.h"
#include "tests/controller/fake_passthru.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr uint16_t kLink = 0;
constexpr uint32_t kEcuResponseId = 0x7E8;
constexpr int kStepsPerFrame = 4;

int64_t g_counter = 0;
int64_t fuzzCounter() { return g_counter; }

void dispatch(std::vector<uint8_t> body) {
  auto* bytes = new uint8_t[body.size()];
  std::memcpy(bytes, body.data(), body.size());
  USER_MSG* msg = PDU_pNewUserMsg(bytes, static_cast<int32_t>(body.size()));
  if (msg == nullptr) {
    delete[] bytes;
    return;
  }
  PDU_vVciTaskIndication(msg);
}

void step(int count) {
  for (int i = 0; i < count; ++i) {
    g_counter += 20;  // 20 us per pass, about what a pass costs
    TIMER_ulUpdateNow();
    PDU_vTask();
  }
}

std::vector<uint8_t> openLink() {
  std::vector<uint8_t> m(15, 0);
  WIRE_vPutU16(m.data() + 1, kLink);
  m[3] = 6;
  m[4] = 14;
  return m;
}

std::vector<uint8_t> closeLink() { return {1, 0, 0}; }

// A send-and-receive ComPrimitive that accepts any response.
std::vector<uint8_t> comPrimitive(bool longRequest, bool unlimited) {
  std::vector<uint8_t> request = {0x22, 0xF1, 0x90};
  if (longRequest) {
    request = {0x2E, 0xF1, 0x90};
    for (uint8_t i = 0; request.size() < 40; ++i) request.push_back(i);
  }
  std::vector<uint8_t> m(30, 0);
  m[0] = 2;
  WIRE_vPutU16(m.data() + 1, kLink);
  WIRE_vPutU32(m.data() + 3, 0x100);  // hCop
  WIRE_vPutU32(m.data() + 11, 1);     // one send
  WIRE_vPutU32(m.data() + 15, unlimited ? 0xFFFFFFFFu : 1u);
  m[20] = 4;  // send and receive
  WIRE_vPutU32(m.data() + 21, static_cast<uint32_t>(request.size()));
  m[29] = 1;  // one expected response
  m.insert(m.end(), request.begin(), request.end());
  const uint8_t any[13] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  m.insert(m.end(), any, any + sizeof any);
  return m;
}

void ecuFrame(uint32_t identifier, const uint8_t* bytes, size_t length) {
  fake::device().reads.push_back(
      fake::canMessage(identifier, std::vector<uint8_t>(bytes, bytes + length), false));
  for (int i = 0; i < kStepsPerFrame && !fake::device().reads.empty(); ++i) step(1);
  step(1);
}

bool startOnce() {
  fake::Device& device = fake::install();
  device.autoEcho = true;
  TIMER_vSetCounterSource(fuzzCounter, 1000000);
  TIMER_vReadFrequency();
  CTRL_vInstallJ2534();
  PROT_vInstallLayers();
  i2sInitChannel(&i2sClientChannel);  // not connected: server messages are dropped
  LOG_ubLogSwitch = 0;
  return PDU_vInit() == 0;
}

void resetDevice() {
  fake::Device& device = fake::device();
  device.calls.clear();
  device.writes.clear();
  device.reads.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = startOnce();
  if (!started || size < 1) return 0;
  dispatch(openLink());
  step(2);
  dispatch(comPrimitive((data[0] & 1) != 0, (data[0] & 2) != 0));
  step(8);
  size_t pos = 1;
  while (pos < size) {
    const uint8_t op = data[pos++];
    const uint8_t arg = op >> 2;
    switch (op & 3) {
      case 0:
      case 1: {
        uint32_t identifier = kEcuResponseId;
        if ((op & 3) == 1) {
          if (pos >= size) break;
          identifier = 0x7E0 + (data[pos++] & 0x0F);
        }
        size_t length = arg % 9;
        if (length > size - pos) length = size - pos;
        ecuFrame(identifier, data + pos, length);
        pos += length;
        break;
      }
      case 2:
        g_counter += arg == 63 ? 1000000 : int64_t{arg} * 1000;
        step(1);
        break;
      default:
        step(arg + 1);
        break;
    }
  }
  // Let every time-out run out, then close the link.
  for (int i = 0; i < 8; ++i) {
    g_counter += 1000000;
    step(kStepsPerFrame);
  }
  dispatch(closeLink());
  step(2);
  PDU_vResetLinkRecord(kLink);
  PDU_vRestartLayers();
  resetDevice();
  LOG_ubLogSwitch = 0;
  return 0;
}

#ifdef ZV_FUZZ_REPLAY
#include "fuzz/replay_main.h"

void fuzzReplayEnd() {
  PDU_vExit();
  fake::uninstall();
}
#endif
