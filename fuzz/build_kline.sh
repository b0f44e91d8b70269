#!/usr/bin/env bash
# Builds the libFuzzer target over the K-line receive paths with clang
# (ASan + UBSan) into build/fuzz/kline_fuzz, and runs it on its corpus when
# asked:  fuzz/build_kline.sh [run [seconds]]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# clang and its run-time libraries come with fuzz/packages.txt.
"$top/scripts/setup-deps.sh" "$top/scripts/packages.txt" "$top/fuzz/packages.txt"
out="$top/build/fuzz"
objects="$out/kline_objects"
mkdir -p "$objects"
# The engine with the controller layer, the K-line layers and the platform
# stand-ins they reach; many sources, compiled in parallel
# (CMAKE_BUILD_PARALLEL_LEVEL jobs, default the cores), then linked.
sources=("$top/fuzz/kline_fuzz.cpp")
for f in "$top"/protocol_server/engine/*.cpp "$top"/protocol_server/controller/*.cpp \
         "$top"/protocol_server/protocols/*.cpp "$top"/platform/*.cpp; do
  case "$(basename "$f")" in linkserv_*) continue ;; esac
  sources+=("$f")
done
printf '%s\n' "${sources[@]}" |
  xargs -P "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" -I{} sh -c 'clang++ -std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined \
    -fno-sanitize-recover=undefined -D_GNU_SOURCE -DZV_WITH_KLINE=1 -DZV_WITH_CANFD=0 -I"$1" \
    -c "$2" -o "$3/$(echo "$2" | tr / _).o"' _ "$top" {} "$objects"
clang++ -fsanitize=fuzzer,address,undefined "$objects"/*.o -o "$out/kline_fuzz" -ldl -lpthread
echo "built $out/kline_fuzz"
if [[ "${1:-}" == "run" ]]; then
  mkdir -p "$out/kline_corpus"
  export ZELVORN_ROOT="$(mktemp -d)"
  trap 'rm -rf "$ZELVORN_ROOT"' EXIT
  "$out/kline_fuzz" -max_total_time="${2:-60}" -max_len=512 "$out/kline_corpus" "$top/fuzz/kline_corpus"
fi
