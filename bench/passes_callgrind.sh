#!/usr/bin/env bash
# Instructions per call of `type_check_infer` and of each pass runner in
# passes_bench, counted by callgrind: steadier than time on a shared machine.
#
#   bench/passes_callgrind.sh BENCH_BINARY [case...]
#   (default cases: "small op" "generated 300" "generated 600" "generated 1200")
set -euo pipefail
bin=${1:?usage: $0 BENCH_BINARY [case...]}
shift
[ $# -gt 0 ] || set -- "small op" "generated 300" "generated 600" "generated 1200"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() {  # function-glob iterations case
  valgrind --tool=callgrind --callgrind-out-file="$out/cg" --collect-atstart=no \
    --toggle-collect="$1" "$bin" "$2" "$3" >/dev/null 2>&1
  callgrind_annotate "$out/cg" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'
}
for case in "$@"; do
  # The bench divides the iterations per case (by up to 40) and times 5
  # rounds; the difference of two runs cancels the calls made outside them.
  case $case in small*) lo=1 hi=2 ;; *) lo=40 hi=80 ;; esac
  per=$(case $case in small*) echo 1 ;; *300) echo 10 ;; *600) echo 20 ;; *) echo 40 ;; esac)
  line="$case:"
  total=0
  for fn in type_check_infer run_add_casts_pass run_mapper_pass run_instantiate_helpers_pass; do
    one=$(count "*$fn*" "$lo" "$case")
    two=$(count "*$fn*" "$hi" "$case")
    calls=$(echo "5 * ($hi - $lo) / $per" | bc)
    per_call=$(echo "($two - $one) / $calls" | bc -l)
    [ "$fn" = type_check_infer ] && check=$per_call
    line+=$(printf '  %s %.1fk' "${fn#run_}" "$(echo "$per_call / 1000" | bc -l)")
    [ "$fn" = type_check_infer ] || total=$(echo "${total:-0} + $per_call" | bc -l)
  done
  printf '%s  ratio %.2f\n' "$line" "$(echo "$total / $check" | bc -l)"
  total=0
done
