# Sourced by the scripts: the source tree, the job counts and the sanitizer
# settings they share.
#   CMAKE_BUILD_PARALLEL_LEVEL  compile jobs (default: the cores)
#   CTEST_PARALLEL_LEVEL        tests that keep a processor busy run at once
#                               (default: the cores)
#   ZV_E2E_PARALLEL_LEVEL       end-to-end suites run at once beside them
#                               (default: twice CTEST_PARALLEL_LEVEL)
zv_top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
zv_build_jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
zv_test_jobs="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
zv_e2e_jobs="${ZV_E2E_PARALLEL_LEVEL:-$((2 * zv_test_jobs))}"

# zv_ctest <tree> [ctest args...]: ctest in <tree> with the run's slots: a
# unit test takes one of zv_test_jobs "cpus" slots, an end-to-end suite
# (which mostly waits for its server) one of zv_e2e_jobs "e2e" slots, and
# no more than both together run at once. The tests' times of the last run on this
# machine (kept beside the compiler cache, per tree name) let ctest start
# the longest first also in a fresh clone.
zv_ctest() {
  local tree
  tree="$(cd "$1" && pwd)"
  shift
  local slots="$tree/Testing/resources.json" costs="$tree/Testing/Temporary/CTestCostData.txt"
  local kept="${XDG_CACHE_HOME:-$HOME/.cache}/zelvorn/ctest-costs-$(basename "$tree").txt"
  mkdir -p "$tree/Testing/Temporary"
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "0", "slots": %d}], "e2e": [{"id": "0", "slots": %d}]}]}\n' \
    "$zv_test_jobs" "$zv_e2e_jobs" >"$slots"
  [[ -f "$costs" || ! -f "$kept" ]] || cp "$kept" "$costs"
  local code=0
  (cd "$tree" && ctest --resource-spec-file "$slots" -j "$((zv_test_jobs + zv_e2e_jobs))" "$@") || code=$?
  if [[ -f "$costs" ]] && mkdir -p "$(dirname "$kept")" && cp "$costs" "$kept.new.$$"; then
    mv "$kept.new.$$" "$kept"
  fi
  return "$code"
}

# The sanitizer build's run-time options. The leak suppressions of the GUI
# toolkit's own allocations (scripts/lsan.supp) are compiled into the GUI
# programs, so a leak of our own still fails a run.
zv_sanitizer_environment() {
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
}
