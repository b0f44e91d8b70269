#!/usr/bin/env bash
# Configures and builds the sanitizer build in build/ (programs in build/bin,
# libraries in build/lib), every target.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cmake -S "$zv_top" -B "$zv_top/build" -G Ninja -DZV_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$zv_top/build" -j "$zv_build_jobs"
