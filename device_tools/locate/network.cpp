/*
 * Talks to one device over TCP in frames of fixed size. Each Device method builds a request and
 * passes it to Exchange, which sends it and reads frames until one carries the matching success or
 * refusal id, the connection fails or time runs out. Connect must succeed first; a failed exchange
 * leaves the socket open, so the caller decides whether to call Destroy. Text commands carry the
 * sid_ string, made from a new UUID unless SetSid replaces it, while the set-time command carries
 * only binary data.
 */
#include "device_tools/locate/network.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include "device_tools/common/tcp_frame.h"
#include "device_tools/locate/locator_log.h"
#include "platform/clock_source.h"
#include "platform/uuid.h"

namespace zv::locate {

using device::kNetFrameSize;

namespace {

std::string trimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Skips blanks and repeated separators from `i` on.
size_t skip(const std::string& t, size_t i, char separator) {
  while (i < t.size() && (t[i] == ' ' || t[i] == separator)) ++i;
  return i;
}

}  // namespace

// "IMAGE=1.2 &MOD=3.4" gives image "1.2", module "MOD" and version "3.4". Text that ends early
// still returns true once the image key is found, with the remaining parts empty.
bool ParseModuleReply(const uint8_t* payload, size_t size, ModuleVersions& out) {
  out = ModuleVersions{};
  size_t n = 0;
  // The text need not be NUL-terminated, so the scan is bounded by both the payload size and the
  // text limit.
  size_t limit = std::min(size, kModuleTextMax);
  while (n < limit && payload[n] != 0) ++n;
  std::string text(reinterpret_cast<const char*>(payload), n);

  size_t eq = text.find('=');
  if (eq == std::string::npos) return false;
  std::string key = text.substr(0, eq);
  // The cast matters because toupper is undefined for negative char values. The key only has to
  // contain IMAGE, in any case, so "Base Image" passes too.
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (key.find("IMAGE") == std::string::npos) return false;

  // Repeated separators are skipped, so "IMAGE==1.2" also gives "1.2".
  size_t i = skip(text, eq + 1, '=');
  if (i >= text.size()) return true;
  size_t amp = text.find('&', i);
  out.image = trimRight(text.substr(i, amp == std::string::npos ? std::string::npos : amp - i));
  if (amp == std::string::npos) return true;

  i = skip(text, amp + 1, '&');
  if (i >= text.size()) return true;
  size_t eq2 = text.find('=', i);
  out.module = trimRight(text.substr(i, eq2 == std::string::npos ? std::string::npos : eq2 - i));
  if (eq2 == std::string::npos) return true;

  i = skip(text, eq2 + 1, '=');
  if (i >= text.size()) return true;
  out.version = trimRight(text.substr(i));
  return true;
}

void EncodeSetTime(uint8_t* payload, uint64_t localSeconds) {
  // Writes exactly eight bytes; the rest of the payload stays as the caller left it.
  std::memset(payload, 0, 8);
  device::PutBE32(payload + 4, static_cast<uint32_t>(localSeconds));
}

CNetwork::CNetwork() : addressNbo_(htonl(INADDR_LOOPBACK)) {
  std::string uuid = platform::newUuidString();
  sid_ = "SID=" + uuid;
}

bool CNetwork::SetAddress(const std::string& text) {
  // Parsed into a local, so bad text leaves the earlier address in place. A new address takes
  // effect at the next Connect.
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  addressNbo_ = a.s_addr;
  return true;
}

void CNetwork::SetSid(uint32_t number) {
  char buf[16];
  // Always eight hex digits: 255 gives "SID=000000FF", 12 characters that fit the buffer with
  // their NUL.
  std::snprintf(buf, sizeof(buf), "SID=%08X", number);
  sid_ = buf;
}

bool CNetwork::Connect() {
  // An open socket is closed first; otherwise its descriptor would be overwritten and lost.
  if (socket_ >= 0) Destroy();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = addressNbo_;
  errno = 0;
  socket_ = device::TcpConnect(reinterpret_cast<const sockaddr*>(&sa), sizeof(sa), connectTimeoutS_ * 1000);
  // errno was cleared before the call, so a failure that leaves it at zero is recorded as a
  // time-out.
  connectError_ = socket_ >= 0 ? 0 : (errno != 0 ? errno : ETIMEDOUT);
  return socket_ >= 0;
}

bool CNetwork::Destroy() {
  if (socket_ < 0) return false;
  bool ok = device::TcpClose(socket_);
  // The descriptor is forgotten even if closing reports a failure, so it is not closed a second
  // time; another Destroy returns false.
  socket_ = -1;
  return ok;
}

bool CNetwork::Send(const device::NetFrameBytes& frame) {
  // The wait and the send below are each given this full time-out, so together they can take about
  // twice as long.
  const uint32_t timeoutMs = sendTimeoutS_ * 1000;
  switch (WaitSocket(true, timeoutMs)) {
    case device::TcpWaitResult::Failed: {
      // errno is saved first because the logging calls may change it.
      int error = errno;
      LogError("CNetwork::Send: select() failed: %d", error);
      return false;
    }
    case device::TcpWaitResult::TimedOut:
      LogError("CNetwork::Send: select() timed out");
      return false;
    case device::TcpWaitResult::Ready:
      break;
  }
  errno = 0;
  if (device::TcpSend(socket_, frame.data(), frame.size(), timeoutMs)) return true;
  int error = errno;
  LogError("CNetwork::Send: send() failed: %d", error);
  return false;
}

long CNetwork::Recv(uint8_t* buffer) {
  const uint32_t timeoutMs = receiveTimeoutS_ * 1000;
  switch (WaitSocket(false, timeoutMs)) {
    case device::TcpWaitResult::Failed: {
      int error = errno;
      LogError("CNetwork::Recv: select() failed: %d", error);
      return -1;
    }
    case device::TcpWaitResult::TimedOut:
      LogError("CNetwork::Recv: select() timed out");
      return -1;
    case device::TcpWaitResult::Ready:
      break;
  }
  errno = 0;
  long n = device::TcpReceive(socket_, buffer, kNetFrameSize, timeoutMs);
  if (n < 0) {
    int error = errno;
    // A negative result with no error, or with a would-block error, means that the data stopped
    // coming, so it is logged as a time-out.
    if (error == 0 || error == EAGAIN || error == EWOULDBLOCK) {
      LogError("CNetwork::Recv: select() timed out");
    } else {
      LogError("CNetwork::Recv: recv() failed: %d", error);
    }
  }
  return n;
}

device::NET_FRAME CNetwork::CommandFrame(uint32_t id, const char* word, uint32_t parameter) const {
  // Gives a payload such as "LOCK SIGN;SID=000000FF".
  return device::MakeTextFrame(id, parameter, std::string(word) + ";" + sid_);
}

bool CNetwork::Exchange(const char* op, const device::NET_FRAME& request, uint8_t* reply,
                        ModuleVersions* modules) {
  if (!Send(device::EncodeNetFrame(request))) return false;
  // Both expected ids include the request's own number, so the answer is matched to this command
  // and not just to any success.
  const uint32_t success = device::kReplySuccess | request.id;
  const uint32_t refusal = device::kReplyRefused | request.id;
  // With a receive time-out of 1 s the limit is 3000 ms after sending. It is checked before each
  // Recv, so a read begun just before it may still run past it. Silence ends the exchange earlier,
  // at the first Recv that times out.
  const uint64_t deadline =
      platform::systemClock().nowMs() + uint64_t{kExchangeTimeouts} * receiveTimeoutS_ * 1000;
  uint8_t frame[kNetFrameSize];
  for (int tries = 0;; ++tries) {
    if (platform::systemClock().nowMs() >= deadline) {
      LogError("CNetwork::%s(): no answer within %u s", op, kExchangeTimeouts * receiveTimeoutS_);
      return false;
    }
    long n = Recv(frame);
    if (n < 0) return false;
    if (n == 0) {
      LogError("CNetwork::%s(): connection closed by peer", op);
      return false;
    }
    if (n < static_cast<long>(kNetFrameSize)) {
      // The frame was cut off by silence or by the peer: nothing follows
      // that could complete it.
      LogWarning("CNetwork::%s(): size mismatch, expected %d, got %d", op, static_cast<int>(kNetFrameSize),
                 static_cast<int>(n));
      return false;
    }
    uint32_t id = device::GetBE32(frame + 4);
    if (id == success) {
      if (modules == nullptr) {
        // The payload starts 12 bytes into the frame. `reply` must have room for kWlanInfoSize
        // bytes.
        if (reply != nullptr) std::memcpy(reply, frame + 12, kWlanInfoSize);
        return true;
      }
      if (ParseModuleReply(frame + 12, device::kNetFramePayload, *modules)) return true;
      // A success frame without an image key is passed over, and reading goes on until a usable
      // one arrives or the exchange ends.
      continue;
    }
    if (id == refusal) {
      LogError("CNetwork::%s(): remote operation failed", op);
      return false;
    }
    // A frame with another id does not end the exchange; it is logged and the next one is read.
    if (request.id == kCmdSetTime) {
      LogWarning("CNetwork::%s(): Id mismatch, expected 0x%x, got 0x%x", op, success, id);
    } else {
      LogWarning("CNetwork::%s(): Id mismatch, Try %d, expected 0x%x, got 0x%x", op, tries, success, id);
    }
  }
}

bool CNetwork::DeviceLock() {
  return Exchange("DeviceLock", CommandFrame(kCmdLockRequest, "LOCK REQUEST", lockParameter_), nullptr, nullptr);
}

bool CNetwork::DeviceRelease() {
  return Exchange("DeviceRelease", CommandFrame(kCmdLockRelease, "LOCK RELEASE", 0), nullptr, nullptr);
}

bool CNetwork::DeviceLocksign(uint32_t parameter) {
  return Exchange("DeviceLocksign", CommandFrame(kCmdLockSign, "LOCK SIGN", parameter), nullptr, nullptr);
}

bool CNetwork::DeviceRequestModules(ModuleVersions& out) {
  // Parsing clears its target at each attempt, so a local keeps `out` untouched when the exchange
  // fails.
  ModuleVersions parsed;
  if (!Exchange("DeviceRequestModules", CommandFrame(kCmdRequestModules, "REQUEST MODULES", 0), nullptr,
                &parsed)) {
    return false;
  }
  out = parsed;
  return true;
}

bool CNetwork::DeviceGetInfoWLAN(uint8_t* block) {
  // The caller's block is written only after success and must hold kWlanInfoSize bytes.
  uint8_t copy[kWlanInfoSize];
  if (!Exchange("DeviceGetInfoWLAN", CommandFrame(kCmdWlanInfo, "WLAN INFO", 0), copy, nullptr)) return false;
  std::memcpy(block, copy, kWlanInfoSize);
  return true;
}

bool CNetwork::DeviceSetTime() {
  device::NET_FRAME f;
  f.id = kCmdSetTime;
  // The time is taken just before sending, as local time and not UTC.
  EncodeSetTime(f.payload.data(), platform::localEpochSeconds());
  return Exchange("DeviceSetTime", f, nullptr, nullptr);
}

}  // namespace zv::locate
