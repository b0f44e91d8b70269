#!/usr/bin/env bash
# Builds the libFuzzer target over the Vector device half's decoding of
# driver event records with clang (ASan + UBSan) into build/fuzz/vector_fuzz,
# and runs it on its corpus when asked:  fuzz/build_vector.sh [run [seconds]]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# clang and its run-time libraries come with fuzz/packages.txt.
"$top/scripts/setup-deps.sh" "$top/scripts/packages.txt" "$top/fuzz/packages.txt"
out="$top/build/fuzz"
mkdir -p "$out"
# The linkserv_vector flavour: the engine, the generic controller half, the
# CAN protocol layers and the device half, without the program's entry.
sources=()
for f in "$top"/protocol_server/engine/*.cpp "$top"/protocol_server/vector/*.cpp; do
  case "$(basename "$f")" in linkserv_*) continue ;; esac
  sources+=("$f")
done
for f in "$top"/protocol_server/protocols/*.cpp; do
  case "$(basename "$f")" in iso14230*|kwp2000_kline*|kw1281_kline*|kline_*) continue ;; esac
  sources+=("$f")
done
mapfile -t platform < <(find "$top/platform" -name '*.cpp')
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -D_GNU_SOURCE -DZV_WITH_KLINE=0 -DZV_WITH_CANFD=1 -I"$top" \
  "$top/fuzz/vector_fuzz.cpp" "$top/tests/vector/fake_xl.cpp" "${sources[@]}" \
  "$top"/protocol_server/controller/can_controller.cpp "$top"/protocol_server/controller/can_ops.cpp \
  "${platform[@]}" -o "$out/vector_fuzz" -ldl -lpthread
echo "built $out/vector_fuzz"
if [[ "${1:-}" == "run" ]]; then
  mkdir -p "$out/corpus_vector"
  "$out/vector_fuzz" -max_total_time="${2:-60}" -max_len=2048 "$out/corpus_vector" "$top/fuzz/corpus_vector"
fi
