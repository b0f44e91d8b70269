#!/usr/bin/env bash
# The K-line harness alone through fuzz/build.sh:  fuzz/build_kline.sh [run [seconds]]
set -euo pipefail
if [[ "${1:-}" == "run" ]]; then
  exec "$(dirname "${BASH_SOURCE[0]}")/build.sh" run "${2:-60}" kline
fi
exec "$(dirname "${BASH_SOURCE[0]}")/build.sh" kline
