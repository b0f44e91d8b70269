// zmailslot: asks zelvornapp's mailslot server for its device list or
// version and prints the answer. Also sends hand-made requests for tests.
//
//   zmailslot [--json] [--timeout MS] [COMMAND]       COMMAND: GETINFO (default), GETVERSION, ...
//   zmailslot [--json] --type N --name TEXT [--listen SLOT] COMMAND
//   zmailslot [--json] --hex BYTES [--listen SLOT]    send raw bytes (hex digits)
//
// The reply slot is "\\.\mailslot\zelvorn_in-<uuid>" unless --listen names
// another one. Replies from other users than this one or root are ignored.
// Exit 0 for a device list or version, 1 for an error answer (printed too),
// no answer or a failed request, 2 for a bad command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "device_tools/common/device_formats.h"
#include "platform/clock_source.h"
#include "platform/json_text.h"
#include "platform/mailslot.h"
#include "platform/sync.h"
#include "platform/uuid.h"
#include "tools/cli/tool_usage.h"

using namespace zv::device;
using namespace zv::platform;

namespace {

int usage(bool help = false) {
  return zv::tools::showUsage(
      "usage: zmailslot [--json] [--timeout MS] [--type N] [--name TEXT] [--listen SLOT]\n"
      "                 [--hex BYTES | COMMAND]\n"
      "COMMAND is GETINFO (default) or GETVERSION; any other text is sent as it is.\n"
      "Exit 0 for a device list or version, 1 for an error answer or no answer, 2 for a bad command line.\n",
      help);
}

bool parseHex(const std::string& hex, std::vector<uint8_t>& out) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != ':') digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    std::string byte = digits.substr(i, 2);
    long v = std::strtol(byte.c_str(), &end, 16);
    if (end == nullptr || *end != 0) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Device texts are 8-bit and need not be UTF-8; both outputs show them as
// UTF-8, bytes that are no UTF-8 read as Latin-1.
std::string shown(const char* text) { return utf8FromAnyText(text); }

nlohmann::ordered_json deviceJson(const DeviceRecord& d) {
  return {{"type", d.type}, {"serial", d.serial}, {"status", d.status}, {"clip", d.clip},
          {"alias", d.alias}, {"ipv4", d.ipv4}, {"ipv6", d.ipv6}};
}

int printDevices(const std::vector<uint8_t>& r, bool json) {
  const uint32_t count = GetLE32(r.data() + 8);
  const size_t fit = (r.size() - kMailslotReplyHeader) / kDeviceRecordSize;
  const size_t n = count < fit ? count : fit;
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  if (!json) std::printf("devices: %u\n", count);
  for (size_t i = 0; i < n; ++i) {
    DeviceRecord d = DecodeDeviceRecord(r.data() + kMailslotReplyHeader + i * kDeviceRecordSize);
    if (json) {
      devices.push_back(deviceJson(d));
    } else {
      std::printf("  %-8s %-8s status=%s clip=%s alias=\"%s\" ipv4=%s ipv6=%s\n", shown(d.serial).c_str(),
                  shown(d.type).c_str(), shown(d.status).c_str(), shown(d.clip).c_str(), shown(d.alias).c_str(),
                  shown(d.ipv4).c_str(), shown(d.ipv6).c_str());
    }
  }
  if (json) {
    const nlohmann::ordered_json reply = {{"length", GetLE32(r.data())}, {"type", kReplyDevices},
                                          {"count", count}, {"size", r.size()}, {"devices", devices}};
    std::printf("%s\n", jsonText(reply).c_str());
  }
  return 0;
}

// 0 for a device list or version, 1 for an error answer (it is printed too).
int printReply(const std::vector<uint8_t>& r, bool json) {
  if (r.size() < kMailslotReplyHeader) {
    std::fprintf(stderr, "zmailslot: reply of %zu bytes is too short\n", r.size());
    return 1;
  }
  const uint32_t type = GetLE32(r.data() + 4);
  if (type == kReplyDevices) return printDevices(r, json);
  std::string text(reinterpret_cast<const char*>(r.data() + kMailslotReplyHeader),
                   r.size() - kMailslotReplyHeader);
  text = text.c_str();  // up to its NUL
  if (json) {
    const nlohmann::ordered_json reply = {{"length", GetLE32(r.data())}, {"type", type},
                                          {"count", GetLE32(r.data() + 8)}, {"size", r.size()}, {"text", text}};
    std::printf("%s\n", jsonText(reply).c_str());
  } else {
    std::printf("%s: %s\n", type == kReplyVersion ? "version" : "error", shown(text.c_str()).c_str());
  }
  return type == kReplyVersion ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  uint32_t timeoutMs = 3000;
  long type = 1;
  std::string command = "GETINFO";
  std::string listen = "\\\\.\\mailslot\\zelvorn_in-" + newUuidString();
  std::string name;
  bool nameGiven = false;
  std::string hex;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--json") {
      json = true;
    } else if (a == "--timeout" || a == "--type" || a == "--name" || a == "--listen" || a == "--hex") {
      const char* v = next();
      if (v == nullptr) return usage();
      int64_t number = 0;
      if (a == "--timeout" || a == "--type") {
        if (!zv::tools::numberArg(v, 0, 0xFFFFFFFF, number)) {
          std::fprintf(stderr, "zmailslot: %s needs a number from 0 to 4294967295: %s\n", a.c_str(), v);
          return usage();
        }
      }
      if (a == "--timeout") timeoutMs = static_cast<uint32_t>(number);
      if (a == "--type") type = static_cast<long>(number);
      if (a == "--name") {
        name = v;
        nameGiven = true;
      }
      if (a == "--listen") listen = v;
      if (a == "--hex") hex = v;
    } else if (zv::tools::isHelpOption(a.c_str())) {
      return usage(true);
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else {
      command = a;
    }
  }
  if (!nameGiven) name = listen;

  std::vector<uint8_t> request;
  if (!hex.empty()) {
    if (!parseHex(hex, request)) {
      std::fprintf(stderr, "zmailslot: --hex needs pairs of hexadecimal digits\n");
      return 2;
    }
  } else {
    request = BuildMailslotRequest(name, command);
    PutLE32(request.data() + 4, static_cast<uint32_t>(type));
  }

  MailslotServer replies;
  if (long rc = replies.create(listen, 0600, 100); rc != 0) {
    std::fprintf(stderr, "zmailslot: cannot create the reply slot %s (error %ld)\n", listen.c_str(), rc);
    if (auto slot = mailslotPath(listen)) zv::tools::explainUnwritable("zmailslot", *slot);
    return 1;
  }
  MailslotClient server;
  if (long rc = server.open("\\\\.\\mailslot\\zelvorn_out"); rc != 0) {
    std::fprintf(stderr, "zmailslot: zelvornapp's mailslot is not there (error %ld)\n", rc);
    return 1;
  }
  if (long rc = server.write(request.data(), request.size()); rc != 0) {
    std::fprintf(stderr, "zmailslot: the request could not be written (error %ld)\n", rc);
    return 1;
  }
  uint64_t deadline = systemClock().nowMs() + timeoutMs;
  while (systemClock().nowMs() < deadline) {
    uint32_t size = 0, waiting = 0;
    if (replies.info(&size, &waiting) != 0) break;
    if (waiting == 0) {
      sleepMillis(10);
      continue;
    }
    std::vector<uint8_t> reply(size);
    size_t got = 0;
    uid_t sender = 0;
    if (replies.read(reply.data(), reply.size(), &got, &sender) != 0) continue;
    if (sender != ::getuid() && sender != 0) continue;  // not from zelvornapp's user
    reply.resize(got);
    return printReply(reply, json);
  }
  std::fprintf(stderr, "zmailslot: no reply within %u ms\n", timeoutMs);
  return 1;
}
