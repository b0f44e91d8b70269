/*
 * Puts a scripted device behind the server's PassThru binding. install() creates one Device and
 * points the entries of g_passThru at the functions here; those that do more than report success
 * work on that object through g_device. A test fills its queues and results beforehand, lets the
 * controller code run, then inspects the recorded calls and writes. Accepted writes can flow back
 * as echoes through the read queue. g_device is null before install() and after uninstall(), so
 * device() and the recording functions may be used only in between.
 */
#include "tests/controller/fake_passthru.h"

#include <cstring>

#include "protocol_server/controller/j2534_device.h"
#include "protocol_server/controller/passthru.h"

namespace fake {
namespace {

// Owned here. install() replaces the object, so a reference obtained before that call must not be
// used after it.
Device* g_device = nullptr;

// Looks up with find() rather than operator[], so asking for an unscripted key adds no entry to
// the test's map and counts as success.
long ioctlOutcome(unsigned long key) {
  auto it = g_device->ioctlResult.find(key);
  return it == g_device->ioctlResult.end() ? STATUS_NOERROR : it->second;
}

long fakeOpen(void*, unsigned long* id) {
  *id = 1;
  return STATUS_NOERROR;
}
long fakeClose(unsigned long) { return STATUS_NOERROR; }

// Channel ids count up and are not reused after a disconnect: by default the first two successful
// connects get 7 and 8. A refused connect is recorded too, but uses up no id.
long fakeConnect(unsigned long deviceId, unsigned long protocol, unsigned long flags, unsigned long baud,
                 unsigned long* channel) {
  g_device->calls.push_back({"Connect", {deviceId, protocol, flags, baud}, {}});
  if (g_device->connectResult != STATUS_NOERROR) {
    *channel = 0xDEAD;  // a failing library may scribble on the output
    return g_device->connectResult;
  }
  *channel = g_device->nextChannel++;
  return STATUS_NOERROR;
}

long fakeDisconnect(unsigned long channel) {
  g_device->calls.push_back({"Disconnect", {channel}, {}});
  return STATUS_NOERROR;
}

// The time-out is only recorded and never waited for, so tests run at full speed whatever the
// caller asks.
long fakeRead(unsigned long channel, PASSTHRU_MSG* msg, unsigned long* count, unsigned long timeout) {
  g_device->calls.push_back({"Read", {channel, timeout}, {}});
  // Checked before the queues, so messages already queued stay there until the flag is cleared.
  if (g_device->readNoMessage) {
    *count = 0;
    return STATUS_NOERROR;
  }
  std::deque<PASSTHRU_MSG>& own = g_device->channelReads[channel];
  // The shared queue serves whichever channel reads first. A test with two open channels needs
  // channelReads to decide who gets a message.
  std::deque<PASSTHRU_MSG>& queue = own.empty() ? g_device->reads : own;
  if (queue.empty()) {
    *count = 0;
    return ERR_BUFFER_EMPTY;
  }
  *msg = queue.front();
  queue.pop_front();
  *count = 1;
  return STATUS_NOERROR;
}

long fakeWrite(unsigned long channel, PASSTHRU_MSG* msg, unsigned long* count, unsigned long) {
  g_device->calls.push_back({"Write", {channel, msg->DataSize}, {}});
  long result = STATUS_NOERROR;
  // One scripted result is used up per write, so a queue holding a single error refuses the next
  // write and accepts those after it.
  if (!g_device->writeResults.empty()) {
    result = g_device->writeResults.front();
    g_device->writeResults.pop_front();
  }
  // A refused write appears in calls, but neither in writes nor as an echo.
  if (result != STATUS_NOERROR) {
    *count = 0;
    return result;
  }
  g_device->writes.push_back({channel, msg->ProtocolID, msg->TxFlags,
                              std::vector<uint8_t>(msg->Data, msg->Data + msg->DataSize)});
  if (g_device->autoEcho) {
    PASSTHRU_MSG echo = *msg;
    // Of the transmit flags only the 29-bit one is carried over. The echo joins the end of the
    // shared queue, behind messages already waiting there.
    echo.RxStatus = TX_MSG_TYPE | (msg->TxFlags & CAN_29BIT_ID);
    g_device->reads.push_back(echo);
  }
  return STATUS_NOERROR;
}

long fakeStartFilter(unsigned long channel, unsigned long type, PASSTHRU_MSG* mask, PASSTHRU_MSG* pattern,
                     PASSTHRU_MSG* flowControl, unsigned long* id) {
  g_device->calls.push_back({"StartMsgFilter",
                             {channel, type, mask->ProtocolID, mask->TxFlags, mask->DataSize, pattern->TxFlags,
                              flowControl == nullptr ? 0ul : 1ul},
                             {}});
  *id = 1;
  return g_device->filterResult;
}

long fakeGetLastError(char* text) {
  std::strcpy(text, "injected failure");
  return STATUS_NOERROR;
}

// The record is built up while the request is handled and stored last, so it includes the
// arguments added on the way.
long fakeIoctl(unsigned long channel, unsigned long id, void* input, void* output) {
  Call call{"Ioctl", {channel, id}, {}};
  long result = ioctlOutcome(id);
  if ((id == SET_CONFIG || id == GET_CONFIG) && input != nullptr) {
    auto* list = static_cast<SCONFIG_LIST*>(input);
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
      // Copied before GET_CONFIG fills in the value, so the record holds what the caller passed
      // in.
      call.config.push_back(list->ConfigPtr[i]);
      if (id == SET_CONFIG) {
        // Parameter 0x01, for example, is looked up under 0x1001. The loop goes on after a refusal
        // so that the whole list is recorded; with several refusals the last one is returned.
        long r = ioctlOutcome(0x1000 + list->ConfigPtr[i].Parameter);
        if (r != STATUS_NOERROR) result = r;
      } else {
        list->ConfigPtr[i].Value = g_device->config[list->ConfigPtr[i].Parameter];
      }
    }
  }
  if (id == READ_VBATT && result == STATUS_NOERROR) *static_cast<unsigned long*>(output) = g_device->vbatt;
  if (id == FIVE_BAUD_INIT && result == STATUS_NOERROR) {
    auto* in = static_cast<SBYTE_ARRAY*>(input);
    auto* out = static_cast<SBYTE_ARRAY*>(output);
    // The address byte becomes args[2], after channel and ioctl id.
    call.args.push_back(in->BytePtr[0]);
    out->BytePtr[0] = g_device->keyBytes[0];
    out->BytePtr[1] = g_device->keyBytes[1];
  }
  if (id == FAST_INIT) call.args.push_back(input == nullptr && output == nullptr ? 0 : 1);
  g_device->calls.push_back(call);
  return result;
}

}  // namespace

int Device::count(const std::string& name) const {
  int n = 0;
  for (const Call& c : calls) n += c.name == name ? 1 : 0;
  return n;
}

std::vector<std::vector<SCONFIG>> Device::setConfigs() const {
  std::vector<std::vector<SCONFIG>> result;
  for (const Call& c : calls) {
    // The name is compared first because args[1] does not exist for every call: a Disconnect
    // records only its channel.
    if (c.name == "Ioctl" && c.args[1] == SET_CONFIG) result.push_back(c.config);
  }
  return result;
}

Device& install() {
  delete g_device;
  g_device = new Device();
  g_passThru.PassThruOpen = fakeOpen;
  g_passThru.PassThruClose = fakeClose;
  g_passThru.PassThruConnect = fakeConnect;
  g_passThru.PassThruDisconnect = fakeDisconnect;
  g_passThru.PassThruReadMsgs = fakeRead;
  g_passThru.PassThruWriteMsgs = fakeWrite;
  g_passThru.PassThruStartMsgFilter = fakeStartFilter;
  g_passThru.PassThruGetLastError = fakeGetLastError;
  g_passThru.PassThruIoctl = fakeIoctl;
  // Marks the device as open without a PassThruOpen call, using the same id fakeOpen hands out.
  J2534_ulDeviceId = 1;
  return *g_device;
}

// The entries in g_passThru stay in place and would reach a null g_device, so channels have to be
// closed before this.
void uninstall() {
  J2534_ulDeviceId = J2534_NO_DEVICE;
  delete g_device;
  g_device = nullptr;
}

Device& device() { return *g_device; }

// The identifier takes the first four data bytes, high byte first: 0x7E8 with three data bytes
// gives 00 00 07 E8 and a DataSize of 7. The data must fit into the rest of the message buffer.
PASSTHRU_MSG canMessage(uint32_t id, std::vector<uint8_t> data, bool echo, bool ext29) {
  PASSTHRU_MSG msg;
  std::memset(&msg, 0, sizeof msg);
  msg.ProtocolID = CAN;
  msg.RxStatus = (echo ? TX_MSG_TYPE : 0) | (ext29 ? CAN_29BIT_ID : 0);
  msg.DataSize = 4 + data.size();
  msg.Data[0] = static_cast<uint8_t>(id >> 24);
  msg.Data[1] = static_cast<uint8_t>(id >> 16);
  msg.Data[2] = static_cast<uint8_t>(id >> 8);
  msg.Data[3] = static_cast<uint8_t>(id);
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(msg.Data + 4, data.data(), data.size());
  return msg;
}

PASSTHRU_MSG klineMessage(std::vector<uint8_t> data, unsigned long rxStatus, unsigned long timestamp) {
  PASSTHRU_MSG msg;
  std::memset(&msg, 0, sizeof msg);
  msg.ProtocolID = ISO9141;
  msg.RxStatus = rxStatus;
  msg.Timestamp = timestamp;
  msg.DataSize = data.size();
  if (!data.empty()) std::memcpy(msg.Data, data.data(), data.size());
  return msg;
}

}  // namespace fake
