// The root description file's text as rootedit and instlaunch read it
// (other vendors write the file too): the tag scanner, the element and
// SHORT_NAME look-ups and the entry bounds that del and the cut rely on
// (one whole entry around a name, never a part of another's, and the entry
// an own SHORT_NAME names).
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

// One whole entry from `begin` to `end`: its own start tag to its own end
// tag, with no other entry's start tag inside.
void wholeEntry(const std::string& text, size_t begin, size_t end) {
  check(end <= text.size());
  auto start = findTag(text, "MVCI_PDU_API", TagKind::Start, begin);
  check(start && start->begin == begin);
  auto other = findTag(text, "MVCI_PDU_API", TagKind::Start, start->end);
  check(!other || other->begin >= end);
  auto close = findTag(text, "MVCI_PDU_API", TagKind::End, start->end);
  check(close && close->end == end);
}

// The entry that removal cuts for a name at `at`: one whole entry that
// holds the name; nothing for a name outside every entry.
void entryAround(const std::string& text, size_t at) {
  auto span = findEntryAround(text, at);
  if (!span) return;
  check(span->first < at && at < span->second);
  wholeEntry(text, span->first, span->second);
}

// The entry an own SHORT_NAME names: one whole entry, the name inside it.
void ownEntry(const std::string& text, const std::string& name) {
  auto own = findOwnEntry(text, xmlUnescape(name));
  if (!own) return;
  check(own->begin < own->nameNext && own->nameNext <= own->end);
  wholeEntry(text, own->begin, own->end);
}

void elements(const std::string& text, std::string_view name) {
  size_t from = 0;
  while (auto element = findElementText(text, name, from)) {
    check(element->start <= element->next && element->next <= text.size() && element->next > from);
    check(text.compare(element->start, element->text.size(), element->text) == 0);
    if (auto at = findShortNameElement(text, element->text)) {
      check(*at + element->text.size() <= text.size());
      entryAround(text, *at);
    }
    ownEntry(text, element->text);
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
