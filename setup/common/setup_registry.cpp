#include "setup/common/setup_registry.h"

#include <cstdlib>

#include "platform/registry.h"
#include "platform/win_error.h"

namespace zv::setup {

namespace pf = zv::platform;

bool deleteKeyTree(const std::string& key, KeyOpenFailure onMissing, KeyOpenFailure onOpenFailure) {
  const pf::RegistryStore reg = pf::RegistryStore::machine();
  if (reg.deleteKey(pf::RegHive::LocalMachine, key) == 0) return true;
  auto children = reg.subKeys(pf::RegHive::LocalMachine, key);
  if (!children) {
    long err = reg.keyExists(pf::RegHive::LocalMachine, key) ? static_cast<long>(pf::kErrorAccessDenied)
                                                             : static_cast<long>(pf::kErrorFileNotFound);
    if (err == static_cast<long>(pf::kErrorFileNotFound)) {
      if (onMissing != nullptr) onMissing(key, err);
      return true;
    }
    if (onOpenFailure != nullptr) onOpenFailure(key, err);
    return false;
  }
  std::string prefix = key;
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  for (const std::string& child : *children) {
    if (!deleteKeyTree(prefix + child, onMissing, onOpenFailure)) break;
  }
  return reg.deleteKey(pf::RegHive::LocalMachine, key) == 0;
}

std::string xmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string xmlUnescape(const std::string& text) {
  static const struct {
    const char* entity;
    char c;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      bool done = false;
      for (const auto& e : kEntities) {
        size_t n = std::char_traits<char>::length(e.entity);
        if (text.compare(i, n, e.entity) == 0) {
          out += e.c;
          i += n;
          done = true;
          break;
        }
      }
      if (!done && text.compare(i, 2, "&#") == 0) {
        size_t end = text.find(';', i);
        if (end != std::string::npos && end - i <= 8) {
          bool hex = i + 2 < end && (text[i + 2] == 'x' || text[i + 2] == 'X');
          std::string digits = text.substr(i + (hex ? 3 : 2), end - i - (hex ? 3 : 2));
          char* stop = nullptr;
          long v = std::strtol(digits.c_str(), &stop, hex ? 16 : 10);
          if (!digits.empty() && stop != nullptr && *stop == '\0' && v > 0 && v < 128) {
            out += static_cast<char>(v);
            i = end + 1;
            done = true;
          }
        }
      }
      if (done) continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace zv::setup
