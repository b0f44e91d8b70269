#!/usr/bin/env bash
# Runs linkserv_j2534 against the simulated vehicle with a sample diagnostic
# session (version, battery voltage, an ISO 15765-2 link, a session change,
# the identification, a negative answer) and prints every message decoded.
#   scripts/demo.sh [--log]     --log: the server's log lines too
# Exits non-zero when a step does not get its expected answer.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$top/scripts/setup-deps.sh"
"$top/scripts/build.sh"
if [[ ! -x "$top/build/bin/linkserv_j2534" || ! -f "$top/tests/e2e/demo_session.py" ]]; then
  echo "linkserv_j2534 is not part of this build yet; nothing to demonstrate."
  exit 0
fi
exec python3 "$top/tests/e2e/demo_session.py" --build "$top/build" --root "$top/demo-root" "$@"
