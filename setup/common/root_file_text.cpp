#include "setup/common/root_file_text.h"

#include <cstdlib>

#include "platform/file_ops.h"
#include "platform/system_message.h"

namespace zv::setup {

namespace pf = zv::platform;

std::optional<size_t> findShortNameElement(const std::string& text, const std::string& name) {
  static const std::string start = "<SHORT_NAME>";
  static const std::string end = "</SHORT_NAME>";
  size_t pos = text.find('<');
  while (pos != std::string::npos) {
    if (text.compare(pos, 4, "<!--") == 0) {
      size_t close = text.find("-->", pos + 4);
      if (close == std::string::npos) return std::nullopt;
      pos = text.find('<', close + 3);
      continue;
    }
    if (text.compare(pos, start.size(), start) == 0) {
      size_t from = pos + start.size();
      size_t to = text.find(end, from);
      if (to == std::string::npos) return std::nullopt;
      if (text.compare(from, to - from, name) == 0) return from;
      pos = text.find('<', to + end.size());
      continue;
    }
    pos = text.find('<', pos + 1);
  }
  return std::nullopt;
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

uint32_t writeFileThroughTemp(const std::string& path, const std::string& text, bool replace) {
  std::string temp = path + ".XRDtemp";
  pf::deleteFile(temp);  // what a broken earlier run left there is only a copy
  pf::WinFile out;
  if (!out.open(temp, pf::kAccessWrite, pf::kShareNone, pf::Disposition::CreateNew)) return pf::lastError();
  if (!out.write(text.data(), text.size()) || !out.flush()) {
    uint32_t err = pf::lastError();
    out.close();
    pf::deleteFile(temp);
    return err;
  }
  out.close();
  if (!(replace ? pf::replaceFile(temp, path) : pf::moveFile(temp, path))) {
    uint32_t err = pf::lastError();
    pf::deleteFile(temp);
    return err;
  }
  return 0;
}

}  // namespace zv::setup
