#!/usr/bin/env bash
# Builds the libFuzzer target over the reader and the dispatcher with clang
# (ASan + UBSan) into build/fuzz/engine_fuzz, and runs it on the corpus when
# asked:  fuzz/build.sh [run [seconds]]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$top/build/fuzz"
mkdir -p "$out"
sources=()
# The engine and the two platform stand-ins it uses.
for f in "$top"/protocol_server/engine/*.cpp "$top"/platform/debug_output.cpp \
         "$top"/platform/perf_counter.cpp; do
  case "$(basename "$f")" in linkserv_*) continue ;; esac
  sources+=("$f")
done
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -D_GNU_SOURCE -DZV_WITH_KLINE=1 -DZV_WITH_CANFD=0 -I"$top" \
  "$top/fuzz/engine_fuzz.cpp" "${sources[@]}" -o "$out/engine_fuzz" -ldl -lpthread
echo "built $out/engine_fuzz"
if [[ "${1:-}" == "run" ]]; then
  mkdir -p "$out/corpus"
  export ZELVORN_ROOT="$(mktemp -d)"
  trap 'rm -rf "$ZELVORN_ROOT"' EXIT
  "$out/engine_fuzz" -max_total_time="${2:-60}" -max_len=4096 "$out/corpus" "$top/fuzz/corpus"
fi
