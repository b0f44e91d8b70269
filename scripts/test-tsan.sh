#!/usr/bin/env bash
# Builds the locator library and its tests alone with ThreadSanitizer in
# build-tsan/ and runs them (the library is entered by many threads at once).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cmake -S "$top" -B "$top/build-tsan" -G Ninja -DZV_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build-tsan" -j "$(nproc)" --target zelvornlocate locate_tests locate_stress_test locate_update_tests locate_sim_web_tests
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
cd "$top/build-tsan"
ctest --output-on-failure -j "$(nproc)" -R '^locate[._]' -E '^locate(_update|_web|_wlan)?_e2e$' "$@"
