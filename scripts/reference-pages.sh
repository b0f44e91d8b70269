#!/usr/bin/env bash
# Writes the generated reference pages docs/comparams.md and docs/codes.md
# from the engine's tables, with zv_reference of a build tree (build/ by
# default; scripts/build.sh makes it). ctest's reference_pages fails until
# they are written again after a table changed.
#   scripts/reference-pages.sh [BUILD_DIR]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="${1:-$zv_top/build}"
tool="$build/bin/zv_reference"
if [[ ! -x "$tool" ]]; then
  echo "reference-pages.sh: no $tool: build the tree first (scripts/build.sh)" >&2
  exit 2
fi
for page in comparams codes; do
  "$tool" "$page" > "$zv_top/docs/$page.md.new"
  mv "$zv_top/docs/$page.md.new" "$zv_top/docs/$page.md"
  echo "reference-pages.sh: docs/$page.md written"
done
