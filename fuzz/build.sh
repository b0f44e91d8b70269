#!/usr/bin/env bash
# Builds the fuzz harnesses as libFuzzer programs with clang (ASan + UBSan)
# in build-fuzz/ (programs in build-fuzz/bin), and fuzzes one when asked:
#   fuzz/build.sh [harness...]               builds the harnesses named (all by default)
#   fuzz/build.sh run [seconds] [harness]    builds one (engine by default) and fuzzes
#                                            it for that long (60 s by default)
# The harnesses and their libraries come from the CMake build
# (fuzz/CMakeLists.txt; ZV_FUZZER=ON); the tree is kept between calls, so a
# call rebuilds only what changed. Inputs the fuzzer finds stay in
# build-fuzz/corpus_<harness>; the seeds are read from the harness's corpus.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
# clang and its run-time libraries come with fuzz/packages.txt.
"$zv_top/scripts/setup-deps.sh" "$zv_top/scripts/packages.txt" "$zv_top/fuzz/packages.txt"
tree="$zv_top/build-fuzz"
cmake -S "$zv_top" -B "$tree" -G Ninja -DZV_FUZZER=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
# "<name> <corpus folder> <largest input>" per harness.
harness_row() {
  awk -v n="$1" '$1 == n' "$tree/fuzz_harnesses.txt" | grep . ||
    { echo "fuzz/build.sh: no harness \"$1\"; there are: $(cut -d' ' -f1 "$tree/fuzz_harnesses.txt" | xargs)" >&2
      exit 2; }
}
if [[ "${1:-}" != "run" ]]; then
  targets=(fuzz_harnesses)
  if (($#)); then
    targets=()
    for name in "$@"; do harness_row "$name" >/dev/null; targets+=("${name}_fuzz"); done
  fi
  cmake --build "$tree" -j "$zv_build_jobs" --target "${targets[@]}"
  echo "built into $tree/bin: $(cd "$tree/bin" && ls ./*_fuzz | sed 's|^\./||' | xargs)"
  exit 0
fi
seconds="${2:-60}"
name="${3:-engine}"
row="$(harness_row "$name")"
read -r _ corpus max_len <<<"$row"
cmake --build "$tree" -j "$zv_build_jobs" --target "${name}_fuzz"
mkdir -p "$tree/corpus_$name"
export ZELVORN_ROOT="$(mktemp -d)"
trap 'rm -rf "$ZELVORN_ROOT"' EXIT
"$tree/bin/${name}_fuzz" -max_total_time="$seconds" -max_len="$max_len" "$tree/corpus_$name" "$corpus"
