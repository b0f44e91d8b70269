// zv_reference: prints a reference page of the client protocol from the
// engine's own tables, so that the pages cannot drift from the code.
//   zv_reference comparams   docs/comparams.md
//   zv_reference codes       docs/codes.md
#include <cstdio>
#include <cstring>

#include "tools/cli/tool_usage.h"
#include "tools/reference/reference.h"

namespace {

int usage(bool help = false) {
  return zv::tools::showUsage(
      "usage: zv_reference comparams|codes\n"
      "Prints docs/comparams.md or docs/codes.md from the engine's tables (scripts/reference-pages.sh\n"
      "writes both). Exit 0, 2 for a bad command line.\n",
      help);
}

}  // namespace

int main(int argc, char** argv) {
  if (zv::tools::askedForHelp(argc, argv)) return usage(true);
  if (argc != 2) return usage();
  if (std::strcmp(argv[1], "comparams") == 0) {
    REF_vPrintComParams(stdout);
  } else if (std::strcmp(argv[1], "codes") == 0) {
    REF_vPrintCodes(stdout);
  } else {
    return usage();
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
