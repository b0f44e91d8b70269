#!/usr/bin/env bash
# Builds the libFuzzer target over the TP2.0 layer's receive path with clang
# (ASan + UBSan) into build/fuzz/tp20_fuzz, and runs it on its corpus when
# asked:  fuzz/build_tp20.sh [run [seconds]]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# clang and its run-time libraries come with fuzz/packages.txt.
"$top/scripts/setup-deps.sh" "$top/scripts/packages.txt" "$top/fuzz/packages.txt"
out="$top/build/fuzz"
mkdir -p "$out"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -D_GNU_SOURCE -DZV_WITH_KLINE=1 -DZV_WITH_CANFD=0 -I"$top" \
  "$top/fuzz/tp20_fuzz.cpp" "$top/tests/protocols/tp20_harness.cpp" \
  "$top"/protocol_server/protocols/tp20.cpp "$top"/protocol_server/protocols/tp20_msg.cpp \
  "$top"/protocol_server/protocols/tp_connection.cpp "$top"/protocol_server/engine/timer.cpp \
  "$top"/protocol_server/engine/comparam_table.cpp "$top"/platform/perf_counter.cpp \
  -o "$out/tp20_fuzz"
echo "built $out/tp20_fuzz"
if [[ "${1:-}" == "run" ]]; then
  mkdir -p "$out/corpus_tp20"
  "$out/tp20_fuzz" -max_total_time="${2:-60}" -max_len=2048 "$out/corpus_tp20" "$top/fuzz/corpus_tp20"
fi
