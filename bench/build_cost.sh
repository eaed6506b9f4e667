#!/usr/bin/env bash
# The build's cost from a clean build: CPU seconds (user + system) of every compile and link job,
# the heaviest units, and the largest binaries. A benchmark, not a test: CI does not run it.
#   bench/build_cost.sh [BUILD_DIR] [JOBS]   (default: a fresh folder under /tmp, nproc jobs)
# Every job runs under a launcher that appends "user sys maxrss-kb output" to a log; ccache is off.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
dir=${1:-$(mktemp -d "${TMPDIR:-/tmp}/zo-build-cost.XXXXXX")}
jobs=${2:-$(nproc)}
mkdir -p "$dir"
log="$dir/job-times.log"
: >"$log"

launcher="$dir/time-job"
cat >"$launcher" <<'LAUNCH'
#!/usr/bin/env bash
# The output file follows -o (compile and link lines alike).
out=?; prev=
for a in "$@"; do [ "$prev" = "-o" ] && out=$a; prev=$a; done
exec /usr/bin/time -a -o "$ZO_JOB_LOG" -f "%U %S %M $out" "$@"
LAUNCH
chmod +x "$launcher"

export ZO_JOB_LOG=$log CCACHE_DISABLE=1
start=$(date +%s)
cmake -S "$src" --preset default -B "$dir" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DCMAKE_C_COMPILER_LAUNCHER="$launcher" \
  -DCMAKE_CXX_LINKER_LAUNCHER="$launcher" -DCMAKE_C_LINKER_LAUNCHER="$launcher" >/dev/null
cmake --build "$dir" -j "$jobs" >"$dir/build.out" 2>&1 || { tail -n 40 "$dir/build.out"; exit 1; }
wall=$(( $(date +%s) - start ))

awk -v wall="$wall" -v jobs="$jobs" '
  NF >= 4 && $1 ~ /^[0-9.]+$/ {
    cpu = $1 + $2; total += cpu; n++
    if ($4 ~ /\.o$/) { compile += cpu } else { link += cpu }
    if ($3 > peak) { peak = $3; peak_out = $4 }
  }
  END {
    printf "jobs: %d (%d at once), wall: %d s\n", n, jobs, wall
    printf "CPU: %.0f s (%.1f min): compile %.0f s, link %.0f s\n", total, total / 60, compile, link
    printf "largest job memory: %.0f MB (%s)\n", peak / 1024, peak_out
  }' "$log"

echo "heaviest 20 jobs (CPU s, memory MB, output):"
awk 'NF >= 4 && $1 ~ /^[0-9.]+$/ { printf "%8.1f %6.0f  %s\n", $1 + $2, $3 / 1024, $4 }' "$log" \
  | sort -rn | head -n 20 | sed "s|$dir/||"

echo "largest binaries (MB):"
find "$dir" -type f -perm -u+x ! -name '*.so*' ! -name 'time-job' -size +1M -printf '%s %P\n' \
  | sort -rn | head -n 8 | awk '{ printf "%8.1f  %s\n", $1 / 1048576, $2 }'
echo "build folder: $dir"
