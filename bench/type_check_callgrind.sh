#!/usr/bin/env bash
# Instructions per call of each type_check_bench case, counted by callgrind
# over the timed loop alone: steadier than time on a shared machine.
#
#   bench/type_check_callgrind.sh BENCH_BINARY [iterations] [case...]
#
# Iterations default to 2000; with no case named, every case of the bench.
set -euo pipefail
bin=${1:?usage: $0 BENCH_BINARY [iterations]}
n=${2:-2000}
shift $(( $# < 2 ? $# : 2 ))
if [ $# -eq 0 ]; then
  set -- "f(a, b)" "f(<tensor>, <tensor>)" "g(a, b)" "sum(<tensor>, 0)" "sum(<tensor>)" \
    "reshape(<tensor>, [3, 2])" "reshape(<tensor>, [6])" "permute(" "unsqueeze(" "concat("
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for case in "$@"; do
  valgrind --tool=callgrind --callgrind-out-file="$out/cg" --collect-atstart=no \
    --toggle-collect='*run_calls*' "$bin" 1 "$case" >/dev/null 2>&1
  one=$(callgrind_annotate "$out/cg" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  valgrind --tool=callgrind --callgrind-out-file="$out/cg" --collect-atstart=no \
    --toggle-collect='*run_calls*' "$bin" "$n" "$case" >/dev/null 2>&1
  many=$(callgrind_annotate "$out/cg" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  # The bench runs the loop 8 times (one counting allocations, 7 timed), so
  # the difference of two runs cancels the first-call warm-up.
  printf '%-26s %8.0f instructions/call\n' "$case" "$(echo "($many - $one) / (8 * ($n - 1))" | bc -l)"
done
