/*
 * Answers text commands that other processes put into a mailslot. The server thread polls its
 * slot, hands one message at a time to the request handler and writes the result to the reply slot
 * the message names. The handler checks length, type and reply slot first and drops a message that
 * fails there; after that, a bad command still earns an error reply. The run flag, shared by the
 * thread and the functions that start and stop it, ends the loop.
 */
#include "device_tools/discovery/exchange.h"

#include <cctype>
#include <cstring>

#include "platform/mailslot.h"
#include "platform/uuid.h"

namespace zv::device {

namespace {

constexpr size_t kMaxCommand = 1023;
constexpr const char* kInvalidCommand = "INVALID COMMAND";

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The command at byte 140 when it ends in a NUL inside the message and is
// not longer than the server takes; otherwise the invalid command.
std::string commandOf(const uint8_t* message, size_t size) {
  if (size <= kMailslotRequestHeader) return kInvalidCommand;
  const auto* start = message + kMailslotRequestHeader;
  size_t room = size - kMailslotRequestHeader;
  const void* nul = std::memchr(start, 0, room);
  if (nul == nullptr) return kInvalidCommand;
  size_t len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - start);
  // A command of 1023 characters still passes; one of 1024 becomes the invalid command, which the
  // handler answers as unknown.
  if (len > kMaxCommand) return kInvalidCommand;
  return std::string(reinterpret_cast<const char*>(start), len);
}

}  // namespace

bool IsAllowedReplySlot(std::string_view name) {
  std::string_view base = kDefaultReplySlot;
  if (name.size() < base.size() || !equalNoCase(name.substr(0, base.size()), base)) return false;
  std::string_view rest = name.substr(base.size());
  if (rest.empty()) return true;
  // The suffix is a hyphen plus the 36 characters of a UUID's text, 37 in all.
  return rest.size() == 37 && rest[0] == '-' && platform::isUuidText(rest.substr(1));
}

std::optional<ExchangeAnswer> HandleExchangeRequest(const uint8_t* message, size_t size,
                                                    ResponseList& table) {
  // A message too short to carry a type names no reply slot: no answer.
  if (size < 8) return std::nullopt;
  if (GetLE32(message + 4) != kMailslotRequestType) return std::nullopt;
  auto name = MailslotRequestReplyName(message, size);
  if (!name) return std::nullopt;
  ExchangeAnswer a;
  a.replySlot = name->empty() ? std::string(kDefaultReplySlot) : *name;
  if (!IsAllowedReplySlot(a.replySlot)) return std::nullopt;

  std::string command = commandOf(message, size);
  if (equalNoCase(command, "GETVERSION")) {
    a.reply = BuildTextReply(kReplyVersion, "1.0.0.0");
  } else if (equalNoCase(command, "GETINFO")) {
    const DeviceRecord* records = nullptr;
    // An empty table gives 0 and leaves the pointer null, so the builder gets null with a count of
    // 0.
    uint32_t n = table.GetDevices(&records);
    a.reply = BuildDeviceListReply(records, n);
  } else {
    a.reply = BuildTextReply(kReplyError, "UNKNOWN COMMAND: " + command);
  }
  return a;
}

void ExchangeThread(Exchange* ex) {
  SecurityAttributes sa;
  platform::MailslotServer slot;
  bool ok = BuildMailslotSecurity(&ex->security, &sa) &&
            slot.create(kExchangeSlot, sa.mode, 100) == 0;
  // The security data is needed only until the slot has been created, so it is released here on
  // success and failure alike.
  FreeMailslotSecurity(&ex->security);
  if (!ok) {
    ex->run = false;
    return;
  }
  std::vector<uint8_t> buf;
  while (ex->run) {
    uint32_t next = platform::kMailslotNoMessage;
    uint32_t waiting = 0;
    if (slot.info(&next, &waiting) != 0 || waiting == 0) {
      platform::sleepMillis(10);
      continue;
    }
    buf.assign(next, 0);
    size_t got = 0;
    if (slot.read(buf.data(), buf.size(), &got) != 0) continue;
    auto answer = HandleExchangeRequest(buf.data(), got, *ex->table);
    if (!answer) continue;
    platform::MailslotClient reply;
    // When the client's slot cannot be opened, the reply is dropped and the server goes on with
    // the next message.
    if (reply.open(answer->replySlot) == 0) reply.write(answer->reply.data(), answer->reply.size());
  }
}

bool StartExchange(Exchange* ex) {
  // Set before the thread starts, because its loop would end at once if it still saw false.
  ex->run = true;
  if (!ex->thread.start([ex] { ExchangeThread(ex); })) {
    ex->run = false;
    return false;
  }
  return true;
}

void StopExchange(Exchange* ex) {
  ex->run = false;
  if (ex->thread.started()) {
    ex->thread.wait(platform::kInfinite);
    ex->thread.close();
  }
}

}  // namespace zv::device
