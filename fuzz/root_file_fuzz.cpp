// The root description file's text as rootedit and instlaunch read it
// (other vendors write the file too): the tag scanner, the element and
// SHORT_NAME look-ups and the entry bounds that del and the cut rely on.
// The first byte picks the element name, the rest is the file's text.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "setup/common/root_file_text.h"

namespace {

using namespace zv::setup;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkTag(const std::string& text, const std::optional<TagSpan>& tag) {
  if (!tag) return;
  check(tag->begin < tag->end && tag->end <= text.size());
  check(text[tag->begin] == '<' && text[tag->end - 1] == '>');
}

// Every tag found lies inside the text and the walk always moves on.
void tags(const std::string& text, std::string_view name) {
  for (TagKind kind : {TagKind::Start, TagKind::End}) {
    size_t from = 0;
    while (auto tag = findTag(text, name, kind, from)) {
      checkTag(text, tag);
      check(tag->begin >= from);
      check(containsTag(text, name, kind));
      auto before = findTagBefore(text, name, kind, tag->end);
      checkTag(text, before);
      check(before && before->begin == tag->begin);
      from = tag->end;
    }
  }
}

void elements(const std::string& text, std::string_view name) {
  size_t from = 0;
  while (auto element = findElementText(text, name, from)) {
    check(element->start <= element->next && element->next <= text.size() && element->next > from);
    check(text.compare(element->start, element->text.size(), element->text) == 0);
    if (auto at = findShortNameElement(text, element->text)) check(*at + element->text.size() <= text.size());
    from = element->next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const names[] = {"MVCI_PDU_API", "SHORT_NAME", "MVCI_PDU_API_ROOT", "SUPPLIER_NAME",
                                      "LIBRARY_FILE"};
  if (size == 0) return 0;
  const std::string_view name = names[data[0] % (sizeof names / sizeof names[0])];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  tags(text, name);
  elements(text, name);
  return 0;
}

#ifdef ZV_FUZZ_REPLAY
#include "fuzz/replay_main.h"
void fuzzReplayEnd() {}
#endif
