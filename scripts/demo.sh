#!/usr/bin/env bash
# Runs linkserv_j2534 against the simulated vehicle with a sample diagnostic
# session (version, battery voltage, an ISO 15765-2 link, a session change,
# the identification, a negative answer) and prints every message decoded.
#   scripts/demo.sh [--log]     --log: the server's log lines too
# Exits non-zero when a step does not get its expected answer. Builds only
# what the session runs (the server, zreg, the simulated J2534 library),
# optimised, in build-demo/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$zv_top/scripts/setup-deps.sh"
build="$zv_top/build-demo"
cmake -S "$zv_top" -B "$build" -G Ninja -DZV_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$zv_build_jobs" --target linkserv_j2534 zreg zelvorn_j2534sim
exec python3 "$zv_top/tests/e2e/demo_session.py" --build "$build" --root "$zv_top/demo-root" "$@"
