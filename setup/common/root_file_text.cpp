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
