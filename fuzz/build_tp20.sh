#!/usr/bin/env bash
# The TP2.0 harness alone through fuzz/build.sh:  fuzz/build_tp20.sh [run [seconds]]
set -euo pipefail
if [[ "${1:-}" == "run" ]]; then
  exec "$(dirname "${BASH_SOURCE[0]}")/build.sh" run "${2:-60}" tp20
fi
exec "$(dirname "${BASH_SOURCE[0]}")/build.sh" tp20
