// Exchange: the mailslot server "\\.\mailslot\zelvorn_out" that answers
// GETINFO (the device table) and GETVERSION to other processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_tools/common/mailslot_security.h"
#include "device_tools/discovery/response_list.h"
#include "platform/sync.h"

namespace zv::device {

inline constexpr const char* kExchangeSlot = "\\\\.\\mailslot\\zelvorn_out";
inline constexpr const char* kDefaultReplySlot = "\\\\.\\mailslot\\zelvorn_in";

struct Exchange {
  MailslotSecurity security;
  platform::Thread thread;
  std::atomic<bool> run{false};
  ResponseList* table = nullptr;
};

// What a request asks for: the reply and where it goes.
struct ExchangeAnswer {
  std::string replySlot;
  std::vector<uint8_t> reply;
};

// True for the reply slots a client may name: the default slot and the
// locator's "zelvorn_in-<uuid>" slots.
bool IsAllowedReplySlot(std::string_view name);

// The answer to one request, or nullopt when it gets none.
std::optional<ExchangeAnswer> HandleExchangeRequest(const uint8_t* message, size_t size,
                                                    ResponseList& table);

void ExchangeThread(Exchange* exchange);
bool StartExchange(Exchange* exchange);
void StopExchange(Exchange* exchange);

}  // namespace zv::device
