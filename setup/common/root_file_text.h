// What instlaunch and rootedit share about the root description file's
// text: the search for an entry's SHORT_NAME, the escaping of texts put
// into the file, and the rewrite through a temporary file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/xml_text.h"

namespace zv::setup {

// Walks from '<' to '<', skipping "<!-- -->" comments, and gives the start
// of the text of the first SHORT_NAME element equal to `name`; nullopt at
// the end of the text or at a SHORT_NAME start tag without its end tag.
std::optional<size_t> findShortNameElement(const std::string& text, const std::string& name);

// Texts inserted into XML and read back (platform/xml_text.h).
using platform::xmlEscape;
using platform::xmlUnescape;

// Writes `text` to "<path>.XRDtemp" and renames it to `path` (over the old
// file with `replace`, else only when there is none), so that the file
// under its own name is always complete. 0, or the Windows error number of
// the failed step; a failed run leaves no temporary file.
uint32_t writeFileThroughTemp(const std::string& path, const std::string& text, bool replace);

}  // namespace zv::setup
