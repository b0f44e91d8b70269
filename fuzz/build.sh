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
# The K-line target: the engine with the controller layer, the K-line layers
# and the platform stand-ins they reach.
kline_sources=("${sources[@]}")
for f in "$top"/protocol_server/controller/*.cpp "$top"/protocol_server/protocols/*.cpp \
         "$top"/platform/*.cpp; do
  case "$(basename "$f")" in debug_output.cpp|perf_counter.cpp) continue ;; esac
  kline_sources+=("$f")
done
# Many sources: compiled four at a time, then linked.
objects="$out/kline_objects"
mkdir -p "$objects"
printf '%s\n' "$top/fuzz/kline_fuzz.cpp" "${kline_sources[@]}" |
  xargs -P 4 -I{} sh -c 'clang++ -std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined \
    -fno-sanitize-recover=undefined -D_GNU_SOURCE -DZV_WITH_KLINE=1 -DZV_WITH_CANFD=0 -I"$1" \
    -c "$2" -o "$3/$(echo "$2" | tr / _).o"' _ "$top" {} "$objects"
clang++ -fsanitize=fuzzer,address,undefined "$objects"/*.o -o "$out/kline_fuzz" -ldl -lpthread
echo "built $out/kline_fuzz"
if [[ "${1:-}" == "run" ]]; then
  mkdir -p "$out/corpus"
  export ZELVORN_ROOT="$(mktemp -d)"
  trap 'rm -rf "$ZELVORN_ROOT"' EXIT
  "$out/engine_fuzz" -max_total_time="${2:-60}" -max_len=4096 "$out/corpus" "$top/fuzz/corpus"
  mkdir -p "$out/kline_corpus"
  "$out/kline_fuzz" -max_total_time="${2:-60}" -max_len=2048 "$out/kline_corpus" "$top/fuzz/kline_corpus"
fi
