// What instlaunch and rootedit share about the root description file's
// text: the search for an entry's SHORT_NAME, the escaping of texts put
// into the file, and the rewrite through a temporary file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "platform/file_ops.h"
#include "platform/locked_file.h"
#include "platform/xml_text.h"

namespace zv::setup {

// A tag in the text: from its '<' to one past its '>'.
struct TagSpan {
  size_t begin = 0;
  size_t end = 0;
};

enum class TagKind { Start, End };

// Other vendors write the file too, so a tag is recognised by its element
// name whatever it carries after the name: "<MVCI_PDU_API>",
// "<MVCI_PDU_API >", "<MVCI_PDU_API\n>", "<MVCI_PDU_API xmlns=\"...\">" and
// "<p:MVCI_PDU_API>" (a namespace prefix) are all start tags of
// MVCI_PDU_API (and "<MVCI_PDU_API_ROOT>" is not); an end tag is "</NAME"
// and blanks before its '>'. Tags inside comments, CDATA sections,
// processing instructions and declarations do not count. The first such
// tag that begins at or after `from`, or nullopt.
std::optional<TagSpan> findTag(const std::string& text, std::string_view name, TagKind kind, size_t from = 0);
// The last such tag that begins before `before`, or nullopt.
std::optional<TagSpan> findTagBefore(const std::string& text, std::string_view name, TagKind kind, size_t before);
// True when such a tag stands anywhere in the text, comments, CDATA and
// the like included.
bool containsTag(const std::string& text, std::string_view name, TagKind kind);
// True for a start tag written as an empty element ("<NAME/>").
bool isEmptyElementTag(const std::string& text, const TagSpan& tag);

// The text of the first element `name` at or after `from` (outside
// comments), with where it starts and where the search goes on after its
// end tag; nullopt when there is none or its end tag is missing.
struct ElementText {
  std::string text;
  size_t start = 0;  // the first character of the text
  size_t next = 0;   // after the end tag
};
std::optional<ElementText> findElementText(const std::string& text, std::string_view name, size_t from = 0);

// The start of the text of the first SHORT_NAME element equal to `name` at
// or after `from`, comments skipped; nullopt at the end of the text or at a
// SHORT_NAME start tag without its end tag.
std::optional<size_t> findShortNameElement(const std::string& text, const std::string& name, size_t from = 0);

// The MVCI_PDU_API entry that holds `position` between its own start tag
// and its own end tag (the first end tag after that start): from the start
// tag to the end of the end tag. nullopt for a position outside every entry,
// so that a name standing between entries never takes a part of another
// vendor's entry with it.
std::optional<std::pair<size_t, size_t>> findEntryAround(const std::string& text, size_t position);

// An MVCI_PDU_API entry named by its own SHORT_NAME: the SHORT_NAME element
// that is a direct child of the entry (outside comments), never one nested
// deeper inside it (another vendor's markup) nor one outside every entry.
struct OwnEntry {
  size_t begin = 0;      // the entry's start tag
  size_t end = 0;        // after the entry's end tag
  size_t nameNext = 0;   // after the end tag of its SHORT_NAME
};
// The first entry at or after `from` whose own SHORT_NAME reads `name`
// (its text unescaped); entries whose end tag is missing or that hold
// another entry's start tag are passed over.
std::optional<OwnEntry> findOwnEntry(const std::string& text, const std::string& name, size_t from = 0);

// Why a root file's bytes cannot be edited as the 8-bit text that the
// editors search and cut: a byte-order mark of UTF-16 or UTF-32 ("UTF-16
// LE", ...), the NUL pattern of one around the first '<' (a wide encoding
// without a mark: 00 00 00 3C, 3C 00 00 00, 00 3C 00 3F, 3C 00 3F 00), or
// an XML declaration that names a wide encoding ("declared UTF-16").
// nullopt when the bytes are such text (UTF-8 with or without its mark
// included, and an 8-bit text with stray NUL bytes, which ReadWholeFile
// turns into line feeds).
std::optional<std::string> wideTextEncoding(std::string_view bytes);

// Texts inserted into XML and read back (platform/xml_text.h).
using platform::xmlEscape;
using platform::xmlUnescape;

// Holds the root file and its temporary files against every other run of
// rootedit and instlaunch from the read of its text to the rename of the
// new one, so that two runs at once never share a temporary file nor write
// a text that lacks the other's entry: a lock of the machine's (below the
// runtime folder, never beside the file that other vendors keep), which
// every user's run can take whoever made it. Waits while another run holds
// it, at most 5 s (kLockWaitBound, platform/locked_file.h); ok() is false,
// with error() the Windows error number (kErrorTimeout after the bound),
// when the lock was not had, and the caller must then leave the root file
// and its key alone. Released when it goes or the process ends.
class RootFileLock {
 public:
  RootFileLock();
  RootFileLock(const RootFileLock&) = delete;
  RootFileLock& operator=(const RootFileLock&) = delete;
  bool ok() const { return lock_.ok(); }
  uint32_t error() const { return lock_.error(); }

 private:
  platform::FileLock lock_;
};

// Writes a file in parts so that the file under its own name is always
// complete: the parts go to "<path>.XRDtemp" (one run at a time: the
// writers hold RootFileLock), which commit() renames to
// `path` (over the old file with `replace`, else only when there is none).
// Each step gives 0 or the Windows error number of what failed; a
// temporary file that is not committed is removed.
class TempFileWriter {
 public:
  TempFileWriter(std::string path, bool replace);
  ~TempFileWriter();
  TempFileWriter(const TempFileWriter&) = delete;
  TempFileWriter& operator=(const TempFileWriter&) = delete;

  uint32_t open();
  uint32_t write(std::string_view part);
  uint32_t commit();

 private:
  void discard();

  std::string path_;
  std::string temp_;
  bool replace_;
  platform::WinFile file_;
};

enum class WriteStep { Open, Write, Commit };

// The whole text through a TempFileWriter; `failed` (when given) receives
// the step that failed.
uint32_t writeFileThroughTemp(const std::string& path, const std::string& text, bool replace,
                              WriteStep* failed = nullptr);

}  // namespace zv::setup
