// Fuzz target over the Vector device half's decoding of driver event
// records: the real device half (can_vector.cpp, xl_device.cpp) and generic
// controller half over the scripted XL library of tests/vector. The first
// byte picks the interface version (bit 0 set: the driver offers only
// version 3, classic XLevent records; else version 4, XLcanRxEvent records)
// and bit 1 a CAN FD data-phase rate. Then a script of commands, each
// followed by one controller task:
//   0x00-0x3F  an event record, its bytes taken from the input (zero-filled
//              when the input ends). Low two bits: 0 the tag as given,
//              1 a received frame, 2 an echo, 3 a received frame on the
//              identifier the layer listens to.
//   0x40-0x7F  a frame of (c & 0x3F) + 1 bytes queued for sending (CAN FD
//              above 8 bytes).
//   0x80-0x8F  the status of the next transmit: queue full, device lost,
//              invalid argument, or a 16-bit status from the input.
//   0x90-0x9F  the echo of the last record sent; bit 0: its data length code
//              from the input, bit 1: its flags from the input, bit 2: the
//              identifier's 29-bit bit flipped.
//   0xA0-0xBF  new bus parameters (nominal rate from bits 1-2, a 2 Mbit/s
//              data phase with bit 0).
//   0xC0-0xFF  (c & 0x3F) * 16 ms pass.
// Checked: every frame handed to the layer (received or confirmed) holds at
// most 8 bytes when classic and a CAN FD length otherwise, and no more frames
// are confirmed than the device took.
//
// Built with libFuzzer by fuzz/build_vector.sh (clang); the same file, with
// ZV_FUZZ_REPLAY, is the corpus replay test that ctest runs under ASan and
// UBSan (g++).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/vxl/xl_api.h"
#include "protocol_server/controller/can_controller.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/vector/xl_device.h"
#include "tests/vector/fake_xl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr uint32_t kLayerType = 3;
constexpr uint32_t kRequestId = 0x7E0;
constexpr uint32_t kAnswerId = 0x7E8;

int64_t g_counter = 0;
int64_t counter() { return g_counter; }
int g_confirmed = 0;

bool fdLength(uint8_t length) {
  return length <= 8 || length == 12 || length == 16 || length == 20 || length == 24 || length == 32 ||
         length == 48 || length == 64;
}

void checkFrame(const CAN_FRAME* f) {
  const bool fd = (f->flags & CAN_FLAG_FD) != 0;
  if ((fd && !fdLength(f->length)) || (!fd && f->length > CAN_CLASSIC_DATA)) {
    std::fprintf(stderr, "frame of %u bytes (flags 0x%02x) handed to the layer\n", f->length, f->flags);
    std::abort();
  }
  // Every byte the layer may read is read, so that the sanitizers see it.
  volatile uint8_t sum = 0;
  for (uint8_t i = 0; i < f->length; ++i) sum = static_cast<uint8_t>(sum + f->data[i]);
}

void indication(PROT_CHANNEL*, const CAN_FRAME* f) { checkFrame(f); }
void confirmation(PROT_CHANNEL*, const CAN_FRAME* f) {
  checkFrame(f);
  ++g_confirmed;
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return pos_ < size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Fills `out` with the next bytes of the input, zeros where it ends.
  void fill(void* out, size_t n) {
    const size_t take = n < size_ - pos_ ? n : size_ - pos_;
    std::memset(out, 0, n);
    std::memcpy(out, data_ + pos_, take);
    pos_ += take;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void queueRecord(Input& in, uint8_t mode, bool v3) {
  if (v3) {
    XLevent event;
    in.fill(&event, sizeof event);
    if (mode != 0) event.tag = XL_RECEIVE_MSG;
    if (mode == 2) event.tagData.msg.flags |= XL_CAN_MSG_FLAG_TX_COMPLETED;
    if (mode == 3) event.tagData.msg.id = kAnswerId;
    g_xl.classicEvents.push_back(event);
    return;
  }
  XLcanRxEvent event;
  in.fill(&event, sizeof event);
  if (mode == 1 || mode == 3) event.tag = XL_CAN_EV_TAG_RX_OK;
  if (mode == 2) event.tag = XL_CAN_EV_TAG_TX_OK;
  if (mode == 3) event.tagData.canRxOkMsg.canId = kAnswerId;
  g_xl.fdEvents.push_back(event);
}

void queueFrame(PROT_CHANNEL* ch, uint8_t length) {
  uint8_t bytes[CAN_MAX_DATA];
  for (uint8_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(length + i);
  can_ubDataReq(0, kLayerType, 0, kRequestId, bytes, length, ch, 0, length > CAN_CLASSIC_DATA ? 1 : 0);
}

XLstatus transmitStatus(Input& in, uint8_t which) {
  switch (which) {
    case 0: return XL_STATUS_TX_QUEUE_FULL;
    case 1: return XL_STATUS_DEVICE_LOST;
    case 2: return XL_STATUS_INVALID_ARGUMENT;
    default: {
      const uint8_t high = in.byte();
      return static_cast<XLstatus>(static_cast<uint16_t>(high << 8 | in.byte()));
    }
  }
}

void echoLastSent(Input& in, uint8_t how, bool v3) {
  if (v3) {
    if (g_xl.classicSent.empty()) return;
    XLevent event = g_xl.classicSent.back();
    event.tag = XL_RECEIVE_MSG;
    event.tagData.msg.flags |= XL_CAN_MSG_FLAG_TX_COMPLETED;
    if (how & 1) event.tagData.msg.dlc = static_cast<uint16_t>(in.byte() << 8 | in.byte());
    if (how & 2) event.tagData.msg.flags = static_cast<uint16_t>(in.byte() | XL_CAN_MSG_FLAG_TX_COMPLETED);
    if (how & 4) event.tagData.msg.id ^= XL_CAN_EXT_MSG_ID;
    g_xl.classicEvents.push_back(event);
    return;
  }
  if (g_xl.fdSent.empty()) return;
  const XLcanTxEvent& sent = g_xl.fdSent.back();
  XLcanRxEvent event;
  std::memset(&event, 0, sizeof event);
  event.tag = XL_CAN_EV_TAG_TX_OK;
  XLcanRxMsg& msg = event.tagData.canTxOkMsg;
  msg.canId = sent.tagData.canId;
  msg.msgFlags = sent.tagData.msgFlags;
  msg.dlc = sent.tagData.dlc;
  std::memcpy(msg.data, sent.tagData.data, sizeof msg.data);
  if (how & 1) msg.dlc = in.byte();
  if (how & 2) msg.msgFlags = in.byte();
  if (how & 4) msg.canId ^= XL_CAN_EXT_MSG_ID;
  g_xl.fdEvents.push_back(event);
}

void setRates(uint8_t c) {
  static constexpr uint32_t kNominal[] = {125000, 250000, 500000, 1000000};
  CAN_BUS_PARAMS params = can_aController[0].applied;
  params.baudrate = kNominal[(c >> 1) & 3];
  params.fdBaudrate = (c & 1) ? 2000000 : 0;
  setBusParams(&can_aController[0], &params);
}

void setUp() {
  static bool once = false;
  if (once) return;
  once = true;
#ifndef ZV_FUZZ_REPLAY
  // The device half's console lines, once per input, would drown the fuzzer's.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
#endif
  LOG_ubLogSwitch = 1;  // log lines are formatted (and dropped: no client)
  TIMER_vSetCounterSource(counter, 1000000);
  TIMER_vReadFrequency();
  can_vSetLayerHandlers(kLayerType, indication, confirmation);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  Input in(data, size);
  const uint8_t mode = in.byte();
  const bool v3 = (mode & 1) != 0;
  g_xl = FakeXl{};
  g_xl.addChannel(1001, true);
  g_xl.noV4 = v3;
  g_confirmed = 0;
  XL_ulRunFlag = 1;
  g_counter += 1000;
  TIMER_ulUpdateNow();
  PROT_CHANNEL ch;
  std::memset(&ch, 0, sizeof ch);
  if (XL_ubOpenDevice(nullptr) != 0) std::abort();
  can_vInitBusParams();
  if (!can_bInit(&ch) || !can_insertRxID(kLayerType, &ch, kAnswerId)) std::abort();
  if (mode & 2) setRates(0xA5);
  while (in.more()) {
    const uint8_t c = in.byte();
    if (c < 0x40) {
      queueRecord(in, c & 3, v3);
    } else if (c < 0x80) {
      queueFrame(&ch, static_cast<uint8_t>((c & 0x3F) + 1));
    } else if (c < 0x90) {
      g_xl.transmitResults.push_back(transmitStatus(in, c & 3));
    } else if (c < 0xA0) {
      echoLastSent(in, c & 7, v3);
    } else if (c < 0xC0) {
      setRates(c);
    } else {
      g_counter += static_cast<int64_t>(c & 0x3F) * 16000;
    }
    TIMER_ulUpdateNow();
    can_vTask();
  }
  // What is still queued is read.
  for (int i = 0; i < 64 && !(g_xl.fdEvents.empty() && g_xl.classicEvents.empty()); ++i) can_vTask();
  if (g_confirmed > g_xl.taken) {
    std::fprintf(stderr, "%d frames confirmed, %d taken by the device\n", g_confirmed, g_xl.taken);
    std::abort();
  }
  can_removeAllRxID(kLayerType, &ch);
  can_vDeactivateAll();
  can_bDeinit(&ch);
  XL_vCloseDevice();
  return 0;
}

#ifdef ZV_FUZZ_REPLAY
#include "fuzz/replay_main.h"
void fuzzReplayEnd() {}
#endif
