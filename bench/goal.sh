# shellcheck shell=bash
# Sourced by the shell benches: whether a figure meets its goal, worded as zo_bench::goal words it
# for the benchmark programs.
#   goal FIGURE OP BOUND [UNIT]   prints "(goal OP BOUND: met)", or "... NOT met)"; OP is <= or >=
goal() {
  awk -v v="$1" -v op="$2" -v b="$3" -v unit="${4:-}" 'BEGIN {
    ok = (op == "<=") ? v + 0 <= b + 0 : v + 0 >= b + 0
    printf "(goal %s %g%s: %s)\n", op, b, unit, ok ? "met" : "NOT met" }'
}
