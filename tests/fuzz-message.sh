#!/usr/bin/env bash
# Differential fuzzing of the message formatter and conversion against
# vswprintf and wcstombs, with libFuzzer (clang), AddressSanitizer and
# UndefinedBehaviorSanitizer.
#
#   bash tests/fuzz-message.sh [SECONDS]    (default 60)
#
# Builds in build-fuzz/, keeps its corpus there (seeded from
# fuzz/corpus/message_fuzz: inputs that once crashed the formatter), and
# fails on the first input whose message differs or whose call takes longer
# than VORN_MESSAGE_FUZZ_COST_MS (10 ms).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build-fuzz
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -Wall -Wextra -Werror -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=all -D_GNU_SOURCE -Iinclude -Isrc/core -Itests \
  tests/message_fuzz.cpp src/core/message.cpp src/core/format_checked.cpp src/core/conversion.cpp -o "$out/message_fuzz"
"$out/message_fuzz" -max_total_time="$seconds" -max_len=1200 -print_final_stats=0 \
  -artifact_prefix="$out/" "$out/corpus" fuzz/corpus/message_fuzz 2>"$out/fuzz.log" || {
  tail -n 40 "$out/fuzz.log" >&2
  exit 1
}
grep -E '^message fuzz:' "$out/fuzz.log" | tail -n 1
