#!/usr/bin/env bash
# Runs linkserv_j2534 against the simulated J2534 device and a sample client
# session that prints every server message it receives.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$top/scripts/setup-deps.sh"
"$top/scripts/build.sh"
if [[ ! -x "$top/build/bin/linkserv_j2534" || ! -f "$top/tests/e2e/demo_session.py" ]]; then
  echo "linkserv_j2534 is not part of this build yet; nothing to demonstrate."
  exit 0
fi
exec python3 "$top/tests/e2e/demo_session.py" --build "$top/build" --root "$top/demo-root"
