/*
 * Sets one device parameter by requesting a form URL over HTTP. A descriptor text says how to read
 * the caller's value, how long to wait and which form and key to address; parse splits it, encode
 * makes the parts fit for a query string, and SetParameter sends the request. The outcome is
 * returned and also kept for LastResult.
 */
#include "device_tools/locate/device_config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zv::locate {

namespace {

constexpr int32_t kTimeout = -997;
constexpr int32_t kCommonError = -1000;
constexpr long kCurlTimedOut = 28;
constexpr int32_t kDefaultTimeoutMs = 3000;

// A text value goes into the query string: everything but plain characters
// is percent-encoded, so it cannot add keys of its own.
std::string encode(const std::string& text) {
  std::string out;
  // The loop variable is unsigned because isalnum is undefined for negative values and a
  // sign-extended byte would print more than two digits. '&' becomes "%26", which with its NUL
  // fills the four bytes of hex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

struct Descriptor {
  std::string type;
  int32_t timeoutMs = kDefaultTimeoutMs;
  std::string form;
  std::string key;
  std::string defaultValue;
};

// "INT:10|AVMOD:DOIPset" gives type INT, 10000 ms, form AVMOD and key DOIPset. A further "=5" at
// the end would become the default value 5.
bool parse(const std::string& text, Descriptor& d) {
  size_t bar = text.find('|');
  if (bar == std::string::npos) return false;
  std::string head = text.substr(0, bar);
  std::string tail = text.substr(bar + 1);
  size_t colon = head.find(':');
  d.type = head.substr(0, colon);
  if (colon != std::string::npos) {
    long seconds = std::strtol(head.c_str() + colon + 1, nullptr, 10);
    // Anything outside 1 to 3600 s keeps the default of 3000 ms. The upper bound also keeps the
    // product within 32 bits.
    if (seconds > 0 && seconds <= 3600) d.timeoutMs = static_cast<int32_t>(seconds * 1000);
  }
  size_t colon2 = tail.find(':');
  if (colon2 == std::string::npos) return false;
  d.form = tail.substr(0, colon2);
  d.key = tail.substr(colon2 + 1);
  size_t eq = d.key.find('=');
  if (eq != std::string::npos) {
    d.defaultValue = d.key.substr(eq + 1);
    d.key.resize(eq);
  }
  return !d.form.empty() && !d.key.empty();
}

}  // namespace

CDeviceConfig::CDeviceConfig(const std::string& address) {
  http_.SetHost(address);
  http_.SetPath("/cgi-bin");
}

int32_t CDeviceConfig::SetParameter(const char* descriptor, const void* value) {
  Descriptor d;
  if (descriptor == nullptr || !parse(descriptor, d)) return result_ = kCommonError;
  std::string text;
  // The descriptor's type alone decides how the untyped pointer is read, so it must match what the
  // caller passes. A null pointer selects the descriptor's default.
  if (d.type == "INT") {
    if (value == nullptr) {
      text = std::to_string(std::strtol(d.defaultValue.c_str(), nullptr, 10));
    } else {
      text = std::to_string(*static_cast<const int*>(value));
    }
  } else {
    text = encode(value != nullptr ? static_cast<const char*>(value) : d.defaultValue);
  }
  busy_ = true;
  http_.SetTotalTimeout(d.timeoutMs);
  char answer[kGetPathBuffer];
  // Only the return code is evaluated; the text in answer is not looked at.
  long rc = http_.GetPath("formular.fcgi?FORM_TRIGGER=submit&REQ_TYPE=N&FORM_ID=" + encode(d.form) + "&" +
                              encode(d.key) + "=" + text,
                          answer);
  busy_ = false;
  if (rc == 0) return result_ = 0;
  return result_ = rc == kCurlTimedOut ? kTimeout : kCommonError;
}

}  // namespace zv::locate
