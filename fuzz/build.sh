#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into build/fuzz:
# engine_fuzz (the client message reader and the dispatcher) and
# iso15765_fuzz (the ISO 15765-2 receive path), and runs one of them on its
# corpus when asked:  fuzz/build.sh [run [seconds] [engine|iso15765|wlan]]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# clang and its run-time libraries come with fuzz/packages.txt.
"$top/scripts/setup-deps.sh" "$top/scripts/packages.txt" "$top/fuzz/packages.txt"
out="$top/build/fuzz"
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -D_GNU_SOURCE -DZV_WITH_KLINE=1 -DZV_WITH_CANFD=0 -I"$top")
without_entries() {
  for f in "$@"; do
    case "$(basename "$f")" in linkserv_*) continue ;; esac
    echo "$f"
  done
}
# The engine and the two platform stand-ins it uses.
mapfile -t engine < <(without_entries "$top"/protocol_server/engine/*.cpp)
clang++ "${flags[@]}" "$top/fuzz/engine_fuzz.cpp" "${engine[@]}" "$top"/platform/debug_output.cpp \
  "$top"/platform/perf_counter.cpp -o "$out/engine_fuzz" -ldl -lpthread
echo "built $out/engine_fuzz"
# The ISO 15765-2 target adds the controller layer, the protocol layers, the
# scripted PassThru device and the platform stand-ins they use.
mapfile -t platform < <(find "$top/platform" -name '*.cpp')
clang++ "${flags[@]}" "$top/fuzz/iso15765_fuzz.cpp" "${engine[@]}" \
  "$top"/protocol_server/controller/*.cpp "$top"/protocol_server/protocols/*.cpp \
  "$top/tests/controller/fake_passthru.cpp" "${platform[@]}" -o "$out/iso15765_fuzz" -ldl -lpthread
echo "built $out/iso15765_fuzz"
# The two TP1.6 layers' receive paths, each with its fake surroundings.
tp16_sources=("$top"/fuzz/tp16_fuzz_env.cpp "$top"/protocol_server/engine/timer.cpp
              "$top"/protocol_server/engine/comparam_table.cpp "$top"/platform/perf_counter.cpp)
for f in tp16 tp16_msg tp16kw tp16kw_block tp16_common tp_connection; do
  tp16_sources+=("$top/protocol_server/protocols/$f.cpp")
done
for layer in tp16 tp16kw; do
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -D_GNU_SOURCE -DZV_WITH_KLINE=1 -DZV_WITH_CANFD=0 -I"$top" \
    "$top/fuzz/${layer}_fuzz.cpp" "${tp16_sources[@]}" -o "$out/${layer}_fuzz"
  echo "built $out/${layer}_fuzz"
done
# The WLAN settings answer as zelvornlocate's WLAN switch reads it.
mapfile -t locate < <(find "$top/device_tools/locate" "$top/device_tools/common" "$top/platform" -name '*.cpp' \
                      -not -path '*/platform/msi/*')
clang++ "${flags[@]}" "$top/fuzz/wlan_fuzz.cpp" "${locate[@]}" -o "$out/wlan_fuzz" -ldl -lpthread -lcurl
echo "built $out/wlan_fuzz"
# The parsers of the device's web answers and of the Module Versions entry.
clang++ "${flags[@]}" "$top/fuzz/web_answers_fuzz.cpp" "${locate[@]}" -o "$out/web_answers_fuzz" -ldl -lpthread -lcurl
echo "built $out/web_answers_fuzz"
# The root description file's text as rootedit and instlaunch read it.
clang++ "${flags[@]}" "$top/fuzz/root_file_fuzz.cpp" "$top/setup/common/root_file_text.cpp" "${platform[@]}" \
  -o "$out/root_file_fuzz" -ldl -lpthread
echo "built $out/root_file_fuzz"
if [[ "${1:-}" == "run" ]]; then
  target="${3:-engine}"
  corpus="$top/fuzz/corpus"
  [[ "$target" != "engine" ]] && corpus="$top/fuzz/corpus_$target"
  mkdir -p "$out/corpus_$target"
  export ZELVORN_ROOT="$(mktemp -d)"
  trap 'rm -rf "$ZELVORN_ROOT"' EXIT
  "$out/${target}_fuzz" -max_total_time="${2:-60}" -max_len=4096 "$out/corpus_$target" "$corpus"
fi
