#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan and runs
# every test (the ASan/UBSan suite), then builds the locator with
# ThreadSanitizer and runs its tests (the ThreadSanitizer half,
# scripts/test-tsan.sh). Both halves run even when the first fails; the
# summary says which failed. Arguments go to the first half's ctest; a
# selection that matches no test fails at once, before either half runs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$zv_top/scripts/setup-deps.sh"
# The ECU that some e2e rows build on can-isotp, which Debian does not carry:
# where its registry cannot be reached in a short time those rows are
# skipped with their reason, and the run goes on.
if ! python3 -c "import isotp" 2>/dev/null; then
  timeout 60 python3 -m pip install --quiet --disable-pip-version-check --timeout 10 --retries 0 can-isotp \
    >/dev/null 2>&1 || echo "can-isotp not installed (its registry was not reached): the tests of an ECU built on it are skipped"
fi
"$zv_top/scripts/build.sh"
zv_sanitizer_environment
selected="$(cd "$zv_top/build" && ctest -N "$@" | sed -n 's/^Total Tests: //p')"
if [[ "${selected:-0}" == 0 ]]; then
  echo "test.sh: no test matches the selection ($*): nothing ran, FAILED" >&2
  exit 8
fi
asan=0
zv_ctest "$zv_top/build" --output-on-failure --no-tests=error "$@" || asan=$?
tsan=0
"$zv_top/scripts/test-tsan.sh" || tsan=$?
outcome() { (($1 == 0)) && echo "passed" || echo "FAILED (exit $1)"; }
echo "test.sh: ASan/UBSan suite (build/): $(outcome $asan)"
echo "test.sh: ThreadSanitizer half (build-tsan/): $(outcome $tsan)"
((asan == 0 && tsan == 0))
