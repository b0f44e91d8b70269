/*
 * Sends a named ioctl with its pairs to a listed device over HTTP and turns the answer into pairs.
 * RunDeviceIoctl is the C-style shell: it copies the caller's array, lets DeviceIoctlPairs do the
 * exchange and packs the result into one block with BuildIoctlBlock. DeviceIoctlPairs looks up the
 * address, checks the texts, posts the form and leaves the reason for a rejected request or failed
 * transfer in the locator's last error text. Time limit and retry delay are process-wide.
 */
#include "device_tools/locate/device_ioctl.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "device_tools/locate/http_client.h"
#include "device_tools/locate/locator.h"

namespace zv::locate {

namespace {

// The ioctl name becomes a path of the device's URL: only a plain word.
bool plainName(const char* name) {
  if (name == nullptr || *name == 0 || std::strlen(name) > 64) return false;
  for (const char* p = name; *p != 0; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  // Both consist of permitted characters but are steps in a path, not names.
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// Names and values travel in the form grammar, whose separators they must
// not carry (they would add parts of their own).
bool plainText(const char* text) {
  return text != nullptr && std::strpbrk(text, ";=") == nullptr;
}

// Atomic, so one thread may set a value while another begins a request; a request reads each of
// them once when it sets up its client.
std::atomic<uint32_t> g_limitMs{kDeviceIoctlLimitMs};
std::atomic<uint32_t> g_retryDelayMs{kHttpRetryDelayMs};

}  // namespace

void SetDeviceIoctlLimit(uint32_t ms) { g_limitMs = ms == 0 ? kDeviceIoctlLimitMs : ms; }

uint32_t DeviceIoctlLimit() { return g_limitMs; }

void SetDeviceIoctlRetryDelay(uint32_t ms) { g_retryDelayMs = ms == 0 ? kHttpRetryDelayMs : ms; }

uint32_t DeviceIoctlRetryDelay() { return g_retryDelayMs; }

// "A=1", an empty line and "B=x=y" give the pairs (A, 1) and (B, x=y). Lines without '=' are
// dropped.
std::vector<std::pair<std::string, std::string>> ParseIoctlAnswer(const std::string& answer) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t i = 0;
  while (i < answer.size()) {
    size_t end = answer.find_first_of("\r\n", i);
    if (end == std::string::npos) end = answer.size();
    std::string line = answer.substr(i, end - i);
    size_t eq = line.find('=');
    if (eq != std::string::npos) pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    i = answer.find_first_not_of("\r\n", end);
    if (i == std::string::npos) break;
  }
  return pairs;
}

IOCTL_PAIR* BuildIoctlBlock(const std::vector<std::pair<std::string, std::string>>& pairs) {
  size_t bytes = pairs.size() * sizeof(IOCTL_PAIR);
  // The 2 stands for the two NULs: the pair ("a", "12") needs 5 bytes of text beside its
  // IOCTL_PAIR.
  for (const auto& [n, v] : pairs) bytes += n.size() + v.size() + 2;
  auto* block = static_cast<IOCTL_PAIR*>(std::malloc(bytes));
  if (block == nullptr) return nullptr;
  // The texts follow the array because characters need no alignment, while the pairs must sit at
  // the aligned start of the block. All pointers lead into this one allocation, so a single free
  // releases everything.
  char* text = reinterpret_cast<char*>(block + pairs.size());
  for (size_t k = 0; k < pairs.size(); ++k) {
    block[k].name = text;
    std::memcpy(text, pairs[k].first.c_str(), pairs[k].first.size() + 1);
    text += pairs[k].first.size() + 1;
    block[k].value = text;
    std::memcpy(text, pairs[k].second.c_str(), pairs[k].second.size() + 1);
    text += pairs[k].second.size() + 1;
  }
  return block;
}

ZV_DWORD DeviceIoctlPairs(const char* serial, const char* name, const IoctlPairs* in, IoctlPairs& out,
                          uint32_t callLimitMs) {
  out.clear();
  CLocator& locator = CLocator::Instance();
  std::string address;
  // The lookup comes before the checks on the request, so an unlisted serial is reported as such
  // even when the request is invalid too.
  if (!locator.ListedAddress(serial, address)) return ZV_NOT_IN_LIST;
  if (!plainName(name) || in == nullptr) {
    locator.SetLastErrorText("Invalid ioctl request");
    return ZV_ERROR;
  }
  std::vector<std::string> items;
  for (const auto& [n, v] : *in) {
    if (!plainText(n.c_str()) || !plainText(v.c_str())) {
      locator.SetLastErrorText("Invalid ioctl request");
      return ZV_ERROR;
    }
    // The pair (mode, 1) becomes "COPYNAME=mode;COPYCONTENTS=1", which is why plainText refuses
    // ';' and '='.
    items.push_back("COPYNAME=" + n + ";COPYCONTENTS=" + v);
  }
  CHttpClient http;
  http.SetHost(address);
  http.SetPath("/ioctl");
  http.SetTotalTimeout(static_cast<int32_t>(DeviceIoctlLimit()));
  http.SetRetryDelay(DeviceIoctlRetryDelay());
  http.SetCallLimit(callLimitMs);
  std::vector<char> answer(kIoctlAnswerBytes, 0);
  long rc = http.PostForm(name, items, answer.data(), answer.size(), -1, FormItems::Outside);
  if (rc != 0) {
    char text[128];
    // A negative code is a negated HTTP status: -404 gives "HTTP response code 404". Positive
    // codes come from the transfer itself and have a text in the client.
    if (rc < 0) {
      std::snprintf(text, sizeof(text), "HTTP response code %d", static_cast<int>(-rc));
    } else {
      std::snprintf(text, sizeof(text), "%s", CHttpClient::ErrorText(rc));
    }
    locator.SetLastErrorText(text);
    return ZV_ERROR;
  }
  out = ParseIoctlAnswer(std::string(answer.data()));
  return ZV_OK;
}

ZV_DWORD RunDeviceIoctl(const char* serial, const char* name, const IOCTL_PAIR* in, int inCount,
                        IOCTL_PAIR** out, int* outCount) {
  // Cleared first, so that each failure below leaves the caller with a null block and a count of
  // 0.
  if (out != nullptr) *out = nullptr;
  if (outCount != nullptr) *outCount = 0;
  // The caller's pairs as texts; none when they cannot be read.
  IoctlPairs request;
  bool usable = inCount >= 0 && (inCount == 0 || in != nullptr);
  for (int k = 0; usable && k < inCount; ++k) {
    usable = in[k].name != nullptr && in[k].value != nullptr;
    if (usable) request.emplace_back(in[k].name, in[k].value);
  }
  IoctlPairs pairs;
  // Unreadable pairs are passed on as null and not refused here; DeviceIoctlPairs thus keeps its
  // order of errors, the device first and the request second.
  ZV_DWORD rc = DeviceIoctlPairs(serial, name, usable ? &request : nullptr, pairs);
  // An answer without pairs is a success with a null block and a count of 0.
  if (rc != ZV_OK || pairs.empty()) return rc;
  IOCTL_PAIR* block = BuildIoctlBlock(pairs);
  if (block == nullptr) {
    CLocator::Instance().SetLastErrorText("malloc failed");
    return ZV_ERROR;
  }
  // A caller who wants no block still gets the exchange and the count; the block then has no owner
  // and is freed here.
  if (out != nullptr) *out = block;
  else std::free(block);
  if (outCount != nullptr) *outCount = static_cast<int>(pairs.size());
  return ZV_OK;
}

}  // namespace zv::locate
