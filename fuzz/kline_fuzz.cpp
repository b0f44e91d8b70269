// Fuzz target over the K-line receive paths: the ISO 14230 data link with
// the KWP2000 layer on link 320, and the KW1281 layer on link 386, driven
// through the engine and the K-line base by a scripted PassThru device whose
// received messages, key bytes, echoes and baud rate come from the input.
//
// Script: byte 0 picks the link and the link's settings, bytes 1-2 are the
// key bytes of a five-baud initialisation; then one operation byte after
// another (start, request, a received message with its RxStatus, echo
// right or wrong, time passing, stop). Every operation is followed by an
// engine step.
//
// Built with libFuzzer by fuzz/build_kline.sh (clang); the same file, with
// ZV_FUZZ_REPLAY, is the corpus replay test that ctest runs under ASan and
// UBSan (g++).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/j2534/j2534.h"
#include "protocol_server/controller/j2534_device.h"
#include "protocol_server/controller/kline_base.h"
#include "protocol_server/controller/passthru.h"
#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu.h"
#include "protocol_server/engine/pdu_task.h"
#include "protocol_server/engine/timer.h"
#include "protocol_server/engine/user_msg.h"
#include "protocol_server/protocols/kline_layers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int64_t g_us = 0;
int64_t fuzzCounter() { return g_us; }
uint64_t fuzzMillis() { return static_cast<uint64_t>(g_us / 1000); }

struct Device {
  std::deque<PASSTHRU_MSG> reads;
  std::vector<uint8_t> lastWrite;
  uint8_t keys[2] = {0, 0};
  unsigned long baud = 10400;
  bool fiveBaudFails = false;
} g_dev;

long ptConnect(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long* channel) {
  *channel = 1;
  return STATUS_NOERROR;
}
long ptDisconnect(unsigned long) { return STATUS_NOERROR; }
long ptFilter(unsigned long, unsigned long, PASSTHRU_MSG*, PASSTHRU_MSG*, PASSTHRU_MSG*, unsigned long* id) {
  *id = 1;
  return STATUS_NOERROR;
}

long ptRead(unsigned long, PASSTHRU_MSG* msg, unsigned long* count, unsigned long) {
  if (g_dev.reads.empty() || *count == 0) {
    *count = 0;
    return ERR_BUFFER_EMPTY;
  }
  *msg = g_dev.reads.front();
  g_dev.reads.pop_front();
  *count = 1;
  return STATUS_NOERROR;
}

long ptWrite(unsigned long, PASSTHRU_MSG* msg, unsigned long* count, unsigned long) {
  if (*count >= 1 && msg->DataSize <= PASSTHRU_MSG_DATA_SIZE)
    g_dev.lastWrite.assign(msg->Data, msg->Data + msg->DataSize);
  return STATUS_NOERROR;
}

long ptIoctl(unsigned long, unsigned long id, void* input, void* output) {
  if (id == GET_CONFIG && input != nullptr) {
    auto* list = static_cast<SCONFIG_LIST*>(input);
    for (unsigned long i = 0; i < list->NumOfParams; ++i)
      if (list->ConfigPtr[i].Parameter == DATA_RATE) list->ConfigPtr[i].Value = g_dev.baud;
  } else if (id == FIVE_BAUD_INIT && output != nullptr) {
    if (g_dev.fiveBaudFails) return ERR_FAILED;
    auto* keys = static_cast<SBYTE_ARRAY*>(output);
    if (keys->NumOfBytes >= 2 && keys->BytePtr != nullptr) std::memcpy(keys->BytePtr, g_dev.keys, 2);
  }
  return STATUS_NOERROR;
}

void installDevice() {
  g_passThru.PassThruConnect = ptConnect;
  g_passThru.PassThruDisconnect = ptDisconnect;
  g_passThru.PassThruReadMsgs = ptRead;
  g_passThru.PassThruWriteMsgs = ptWrite;
  g_passThru.PassThruStartMsgFilter = ptFilter;
  g_passThru.PassThruIoctl = ptIoctl;
  J2534_ulDeviceId = 1;
}

uint32_t battery() { return 12800; }

// A client message as the client would send it.
struct Message {
  uint8_t bytes[64];
  uint32_t size = 0;
  void put(uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bytes[size++] = static_cast<uint8_t>(value >> (8 * i));
  }
};

void clientMessage(const Message& m) {
  auto* copy = new uint8_t[m.size];
  std::memcpy(copy, m.bytes, m.size);
  USER_MSG* msg = PDU_pNewUserMsg(copy, static_cast<int32_t>(m.size));
  if (msg == nullptr) {
    delete[] copy;
    return;
  }
  PDU_vVciTaskIndication(msg);
}

void openLink(uint16_t link) {
  Message m;
  m.put(0, 1);
  m.put(link, 2);
  m.put(0x060E0000, 4);  // pins 6 and 14, flags 0, controller 0
  m.put(0, 4);
  m.put(0, 4);
  clientMessage(m);
}

uint32_t g_hcop = 0x100;

void comPrimitive(uint16_t link, uint8_t type, const uint8_t* data, uint32_t n, int32_t receive) {
  Message m;
  m.put(2, 1);
  m.put(link, 2);
  m.put(++g_hcop, 4);
  m.put(0, 4);
  m.put(1, 4);
  m.put(static_cast<uint32_t>(receive), 4);
  m.put(0, 1);
  m.put(type, 1);
  m.put(n, 4);
  m.put(0, 4);
  m.put(1, 1);
  for (uint32_t i = 0; i < n && i < 2; ++i) m.put(data[i], 1);
  m.put(0, 1);  // expected response: type 0, any content
  m.put(1, 4);
  m.put(0, 4);
  m.put(0, 4);
  clientMessage(m);
}

// One byte of the K88 or W102 set through a single-parameter command would
// need the identifiers; the defaults are kept and the script varies what
// the device does instead.
void received(const uint8_t* bytes, uint32_t n, uint32_t status) {
  PASSTHRU_MSG msg;
  std::memset(&msg, 0, sizeof msg);
  msg.ProtocolID = ISO9141;
  msg.RxStatus = status;
  msg.DataSize = n;
  msg.Timestamp = static_cast<unsigned long>(g_us);
  if (n > 0) std::memcpy(msg.Data, bytes, n);
  g_dev.reads.push_back(msg);
}

void step() {
  g_us += 500;
  TIMER_ulUpdateNow();
  PDU_vTask();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PDU_CONTROLLER_OPS controller{};
  static bool once = [] {
    TIMER_vSetCounterSource(fuzzCounter, 1000000);
    TIMER_vReadFrequency();
    kbase_vSetClock(fuzzMillis);
    installDevice();
    controller.readVBatt = battery;
    PDU_vSetControllerOps(&controller);
    KLINE_vInstallLayers();
    i2sInitChannel(&i2sClientChannel);  // not connected: server messages are dropped
    return true;
  }();
  (void)once;
  if (size < 3) return 0;
  g_us = 0;
  LOG_ubLogSwitch = 0;
  g_dev = Device{};
  g_dev.keys[0] = data[1];
  g_dev.keys[1] = data[2];
  g_dev.fiveBaudFails = (data[0] & 0x40) != 0;
  g_dev.baud = (data[0] & 0x80) != 0 ? 0 : 10400;
  kbase_vReset();
  if (PDU_vInit() != 0) return 0;
  const uint16_t link = (data[0] & 1) != 0 ? 386 : 320;
  openLink(link);
  step();
  size_t pos = 3;
  auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  while (pos < size) {
    const uint8_t op = next();
    switch (op & 7) {
      case 0: {
        const uint8_t start = 0x81;
        comPrimitive(link, 1, &start, link == 320 ? 1 : 0, 1);
        break;
      }
      case 1: {
        const uint8_t request[2] = {next(), next()};
        comPrimitive(link, 4, request, 2, (op & 8) != 0 ? -2 : 1);
        break;
      }
      case 2: {
        const uint32_t n = next() % 24;
        uint8_t bytes[24];
        for (uint32_t i = 0; i < n; ++i) bytes[i] = next();
        received(bytes, n, (op >> 3) & 3);
        break;
      }
      case 3:
        g_us += int64_t{next()} * 1000;
        break;
      case 4:
        received(g_dev.lastWrite.data(), static_cast<uint32_t>(g_dev.lastWrite.size()), TX_MSG_TYPE);
        break;
      case 5:
        if (!g_dev.lastWrite.empty()) {
          std::vector<uint8_t> echo = g_dev.lastWrite;
          echo[0] ^= static_cast<uint8_t>(op | 1);
          received(echo.data(), static_cast<uint32_t>(echo.size()), TX_MSG_TYPE);
        }
        break;
      case 6: {
        const uint8_t stop = 0x06;
        comPrimitive(link, 2, &stop, link == 386 ? 1 : 0, 0);
        break;
      }
      default:
        // The complement a KW1281 ECU would send for the last byte written.
        if (g_dev.lastWrite.size() == 1) {
          const uint8_t complement = static_cast<uint8_t>(~g_dev.lastWrite[0]);
          received(&complement, 1, 0);
        }
        break;
    }
    step();
  }
  PDU_vExit();
  return 0;
}

#ifdef ZV_FUZZ_REPLAY
#include "fuzz/replay_main.h"

void fuzzReplayEnd() {}
#endif
