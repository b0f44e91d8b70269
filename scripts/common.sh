# Sourced by the scripts: the source tree, the job counts and the sanitizer
# settings they share.
#   CMAKE_BUILD_PARALLEL_LEVEL  compile jobs (default: the cores)
#   CTEST_PARALLEL_LEVEL        tests run at once (default: the cores)
zv_top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
zv_build_jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
zv_test_jobs="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

# The sanitizer build's run-time options. The leak suppressions of the GUI
# toolkit's own allocations (scripts/lsan.supp) are compiled into the GUI
# programs, so a leak of our own still fails a run.
zv_sanitizer_environment() {
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
}
