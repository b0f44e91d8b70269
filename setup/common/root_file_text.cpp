#include "setup/common/root_file_text.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "platform/file_ops.h"
#include "platform/zelvorn_root.h"
#include "platform/system_message.h"
#include "platform/win_error.h"

namespace zv::setup {

namespace pf = zv::platform;

namespace {

bool isTagBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One past the '>' that closes the tag opened at `at`; quoted attribute
// values may hold a '>'. npos for a tag that is never closed.
size_t tagClose(const std::string& text, size_t at) {
  char quote = 0;
  for (size_t i = at + 1; i < text.size(); ++i) {
    char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string::npos;
}

// The element name of a tag may carry a namespace prefix ("<p:NAME>" is
// NAME in the namespace bound to p): the position of the name proper after
// `pos`, or `pos` when there is no prefix.
size_t afterPrefix(const std::string& text, size_t pos) {
  for (size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i > pos ? i + 1 : pos;
    if (c == '>' || c == '/' || c == '<' || c == '"' || c == '\'' || c == '=' || isTagBlank(c)) return pos;
  }
  return pos;
}

// The tag of `name` and `kind` that begins at `at` (a '<'), if it is one.
std::optional<TagSpan> tagAt(const std::string& text, size_t at, std::string_view name, TagKind kind) {
  size_t pos = at + 1;
  if (kind == TagKind::End) {
    if (pos >= text.size() || text[pos] != '/') return std::nullopt;
    ++pos;
  }
  pos = afterPrefix(text, pos);
  if (text.compare(pos, name.size(), name) != 0) return std::nullopt;
  pos += name.size();
  if (pos >= text.size()) return std::nullopt;
  char next = text[pos];
  if (kind == TagKind::End) {
    while (pos < text.size() && isTagBlank(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != '>') return std::nullopt;
    return TagSpan{at, pos + 1};
  }
  if (next != '>' && next != '/' && !isTagBlank(next)) return std::nullopt;  // a longer name
  size_t end = tagClose(text, at);
  if (end == std::string::npos) return std::nullopt;
  return TagSpan{at, end};
}

// A declaration such as "<!DOCTYPE ... [ ... ]>": one past its '>', quoted
// texts and the brackets of an internal subset (with its comments) skipped.
size_t declarationEnd(const std::string& text, size_t at) {
  char quote = 0;
  int depth = 0;
  for (size_t i = at + 2; i < text.size(); ++i) {
    char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (text.compare(i, 4, "<!--") == 0) {
      size_t close = text.find("-->", i + 4);
      if (close == std::string::npos) return std::string::npos;
      i = close + 2;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return i + 1;
    }
  }
  return std::string::npos;
}

// Where markup that holds no tags ends when one begins at `at`: comments,
// CDATA sections, processing instructions and declarations hide what they
// enclose. `at` itself when none begins there; npos when it never ends.
size_t afterHidingMarkup(const std::string& text, size_t at) {
  auto until = [&](const char* open, const char* close) {
    size_t end = text.find(close, at + std::char_traits<char>::length(open));
    return end == std::string::npos ? end : end + std::char_traits<char>::length(close);
  };
  if (text.compare(at, 4, "<!--") == 0) return until("<!--", "-->");
  if (text.compare(at, 9, "<![CDATA[") == 0) return until("<![CDATA[", "]]>");
  if (text.compare(at, 2, "<?") == 0) return until("<?", "?>");
  if (text.compare(at, 2, "<!") == 0) return declarationEnd(text, at);
  return at;
}

// Calls `visit` for each tag of `name` and `kind` outside comments, in
// order, until it returns false.
template <typename Visit>
void forEachTag(const std::string& text, std::string_view name, TagKind kind, Visit&& visit) {
  size_t pos = text.find('<');
  while (pos != std::string::npos) {
    size_t hidden = afterHidingMarkup(text, pos);
    if (hidden == std::string::npos) return;
    if (hidden != pos) {
      pos = text.find('<', hidden);
      continue;
    }
    if (auto tag = tagAt(text, pos, name, kind)) {
      if (!visit(*tag)) return;
      pos = text.find('<', tag->end);
      continue;
    }
    pos = text.find('<', pos + 1);
  }
}

}  // namespace

std::optional<TagSpan> findTag(const std::string& text, std::string_view name, TagKind kind, size_t from) {
  std::optional<TagSpan> found;
  forEachTag(text, name, kind, [&](const TagSpan& tag) {
    if (tag.begin < from) return true;
    found = tag;
    return false;
  });
  return found;
}

std::optional<TagSpan> findTagBefore(const std::string& text, std::string_view name, TagKind kind, size_t before) {
  std::optional<TagSpan> found;
  forEachTag(text, name, kind, [&](const TagSpan& tag) {
    if (tag.begin >= before) return false;
    found = tag;
    return true;
  });
  return found;
}

bool containsTag(const std::string& text, std::string_view name, TagKind kind) {
  for (size_t pos = text.find('<'); pos != std::string::npos; pos = text.find('<', pos + 1)) {
    if (tagAt(text, pos, name, kind)) return true;
  }
  return false;
}

bool isEmptyElementTag(const std::string& text, const TagSpan& tag) {
  return tag.end >= 2 && text[tag.end - 2] == '/';
}

std::optional<ElementText> findElementText(const std::string& text, std::string_view name, size_t from) {
  auto open = findTag(text, name, TagKind::Start, from);
  if (!open) return std::nullopt;
  if (isEmptyElementTag(text, *open)) return ElementText{std::string(), open->end, open->end};
  auto close = findTag(text, name, TagKind::End, open->end);
  if (!close) return std::nullopt;
  return ElementText{text.substr(open->end, close->begin - open->end), open->end, close->end};
}

std::optional<size_t> findShortNameElement(const std::string& text, const std::string& name, size_t from) {
  while (auto element = findElementText(text, "SHORT_NAME", from)) {
    if (element->text == name) return element->start;
    from = element->next;
  }
  return std::nullopt;
}

std::optional<std::pair<size_t, size_t>> findEntryAround(const std::string& text, size_t position) {
  auto from = findTagBefore(text, "MVCI_PDU_API", TagKind::Start, position);
  if (!from) return std::nullopt;
  auto to = findTag(text, "MVCI_PDU_API", TagKind::End, from->end);
  if (!to || to->begin < position) return std::nullopt;
  // A start tag before that end tag opens another entry: the end is not
  // this one's alone.
  auto inner = findTag(text, "MVCI_PDU_API", TagKind::Start, from->end);
  if (inner && inner->begin < to->begin) return std::nullopt;
  return std::make_pair(from->begin, to->end);
}

namespace {

// The text of the SHORT_NAME element that is a direct child of the element
// whose content runs from `begin` to `end`, with where its end tag ends;
// nullopt when there is none.
std::optional<ElementText> directShortName(const std::string& text, size_t begin, size_t end) {
  int depth = 0;
  size_t pos = text.find('<', begin);
  while (pos != std::string::npos && pos < end) {
    size_t hidden = afterHidingMarkup(text, pos);
    if (hidden == std::string::npos) return std::nullopt;
    if (hidden != pos) {
      pos = text.find('<', hidden);
      continue;
    }
    if (depth == 0) {
      if (auto name = tagAt(text, pos, "SHORT_NAME", TagKind::Start)) {
        if (auto element = findElementText(text, "SHORT_NAME", name->begin)) {
          if (element->next <= end) return element;
        }
        return std::nullopt;
      }
    }
    size_t close = tagClose(text, pos);
    if (close == std::string::npos || close > end) return std::nullopt;
    if (pos + 1 < text.size() && text[pos + 1] == '/') {
      if (--depth < 0) return std::nullopt;
    } else if (text[close - 2] != '/') {
      ++depth;
    }
    pos = text.find('<', close);
  }
  return std::nullopt;
}

}  // namespace

std::optional<OwnEntry> findOwnEntry(const std::string& text, const std::string& name, size_t from) {
  while (auto open = findTag(text, "MVCI_PDU_API", TagKind::Start, from)) {
    from = open->end;
    if (isEmptyElementTag(text, *open)) continue;
    auto close = findTag(text, "MVCI_PDU_API", TagKind::End, open->end);
    if (!close) return std::nullopt;
    auto inner = findTag(text, "MVCI_PDU_API", TagKind::Start, open->end);
    if (inner && inner->begin < close->begin) continue;
    auto own = directShortName(text, open->end, close->begin);
    if (own && xmlUnescape(own->text) == name) return OwnEntry{open->begin, close->end, own->next};
  }
  return std::nullopt;
}

namespace {

bool startsWith(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

// The encoding whose NUL pattern stands around the first '<' (the markup
// is ASCII, so a wide text without a mark shows it there); empty when none
// does. A stray NUL elsewhere in an 8-bit text is no such sign.
std::string unmarkedWideEncoding(std::string_view b) {
  using namespace std::string_view_literals;
  size_t lt = b.find('<');
  if (lt == std::string_view::npos) return std::string();
  auto at = [&](size_t back, std::string_view pattern) {
    return lt >= back && b.substr(lt - back, pattern.size()) == pattern;
  };
  if (at(3, "\0\0\0<"sv)) return "UTF-32 BE";
  if (at(0, "<\0\0\0"sv)) return "UTF-32 LE";
  if (at(1, "\0<\0?"sv)) return "UTF-16 BE";
  if (at(0, "<\0?\0"sv)) return "UTF-16 LE";
  return std::string();
}

// The encoding that the XML declaration at the start names, upper-cased;
// empty without one.
std::string declaredEncoding(std::string_view b) {
  if (startsWith(b, "\xEF\xBB\xBF")) b.remove_prefix(3);
  if (!startsWith(b, "<?xml")) return std::string();
  std::string_view decl = b.substr(0, b.find("?>"));
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return std::string();
  at = decl.find_first_of("\"'", at);
  if (at == std::string_view::npos) return std::string();
  size_t end = decl.find(decl[at], at + 1);
  if (end == std::string_view::npos) return std::string();
  std::string name(decl.substr(at + 1, end - at - 1));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

std::optional<std::string> wideTextEncoding(std::string_view b) {
  using namespace std::string_view_literals;
  // The four-byte marks first: FF FE also begins UTF-32 LE's.
  if (startsWith(b, "\0\0\xFE\xFF"sv)) return "UTF-32 BE";
  if (startsWith(b, "\xFF\xFE\0\0"sv)) return "UTF-32 LE";
  if (startsWith(b, "\xFE\xFF"sv)) return "UTF-16 BE";
  if (startsWith(b, "\xFF\xFE"sv)) return "UTF-16 LE";
  std::string unmarked = unmarkedWideEncoding(b);
  if (!unmarked.empty()) return unmarked;
  std::string declared = declaredEncoding(b);
  for (const char* wide : {"UTF-16", "UTF16", "UTF-32", "UTF32", "UCS-2", "UCS2", "UCS-4", "UCS4", "UNICODE"}) {
    if (declared.rfind(wide, 0) == 0) return "declared " + declared;
  }
  return std::nullopt;
}

RootFileLock::RootFileLock() : lock_(pf::runtimeDir() / "locks" / "pdu_api_root", true) {}

TempFileWriter::TempFileWriter(std::string path, bool replace)
    : path_(std::move(path)), temp_(path_ + ".XRDtemp"), replace_(replace) {}

TempFileWriter::~TempFileWriter() { discard(); }

void TempFileWriter::discard() {
  if (!file_.isOpen()) return;
  file_.close();
  pf::deleteFile(temp_);
}

uint32_t TempFileWriter::open() {
  pf::deleteFile(temp_);  // what a broken earlier run left there is only a copy
  if (!file_.open(temp_, pf::kAccessWrite, pf::kShareNone, pf::Disposition::CreateNew)) return pf::lastError();
  return 0;
}

uint32_t TempFileWriter::write(std::string_view part) {
  if (!file_.isOpen()) return pf::kErrorInvalidHandle;
  if (file_.write(part.data(), part.size())) return 0;
  uint32_t err = pf::lastError();
  discard();
  return err;
}

uint32_t TempFileWriter::commit() {
  if (!file_.isOpen()) return pf::kErrorInvalidHandle;
  if (!file_.flush()) {
    uint32_t err = pf::lastError();
    discard();
    return err;
  }
  file_.close();
  if (replace_ ? pf::replaceFile(temp_, path_) : pf::moveFile(temp_, path_)) return 0;
  uint32_t err = pf::lastError();
  pf::deleteFile(temp_);
  return err;
}

uint32_t writeFileThroughTemp(const std::string& path, const std::string& text, bool replace, WriteStep* failed) {
  TempFileWriter out(path, replace);
  WriteStep step = WriteStep::Open;
  uint32_t err = out.open();
  if (err == 0) {
    step = WriteStep::Write;
    err = out.write(text);
  }
  if (err == 0) {
    step = WriteStep::Commit;
    err = out.commit();
  }
  if (err != 0 && failed != nullptr) *failed = step;
  return err;
}

}  // namespace zv::setup
