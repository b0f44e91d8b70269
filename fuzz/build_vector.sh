#!/usr/bin/env bash
# The Vector device half harness alone through fuzz/build.sh:  fuzz/build_vector.sh [run [seconds]]
set -euo pipefail
if [[ "${1:-}" == "run" ]]; then
  exec "$(dirname "${BASH_SOURCE[0]}")/build.sh" run "${2:-60}" vector
fi
exec "$(dirname "${BASH_SOURCE[0]}")/build.sh" vector
