#!/usr/bin/env bash
# Builds the locator library and its tests alone with ThreadSanitizer in
# build-tsan/ and runs them (the library is entered by many threads at once).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cmake -S "$zv_top" -B "$zv_top/build-tsan" -G Ninja -DZV_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$zv_top/build-tsan" -j "$zv_build_jobs" --target zelvornlocate locate_tests locate_stress_test \
  locate_update_tests locate_sim_web_tests
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# The end-to-end runs need the programs of the sanitizer build: not here.
zv_ctest "$zv_top/build-tsan" --output-on-failure -R '^locate[._]' -LE e2e "$@"
