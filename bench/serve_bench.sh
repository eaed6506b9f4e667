#!/usr/bin/env bash
# Serving a file body over loopback from a built zo-studio (GET /api/artifacts/..., the responder of
# the media routes): one download of a 512 MiB file and the server's CPU for it, 50 downloads of it
# at once, and a 1 MiB range read from its middle (median of 15), against a bare sendfile server
# (bench/sendfile_server.py) in the same rounds. The servers and their clients are pinned together,
# to 2 and then to 4 cores (taskset). A previous build given is run in the same rounds, the order of
# the servers turning each round; the best of the rounds is kept.
# Goals: each figure within 20 % of the previous build's: the rates at least 0.8x, the CPU and the
# range read at most 1.2x. Without a previous build in the run, the rates are judged as shares of
# the reference's against the shares recorded below for the build before file bodies were read
# ahead of their socket (taken on this bench's machine, alternating with it).
# Builds nothing: bench/serve_bench.sh path/to/zo-studio [path/to/previous/zo-studio]
#   ZO_BENCH_CORES: the first core of the pinned sets (default: the last four of the machine);
#   ZO_BENCH_ROUNDS (3), ZO_BENCH_MIB (512), ZO_BENCH_PARALLEL (50).
set -euo pipefail

here=$(dirname "$(readlink -f "$0")")
if [ "${1:-}" != --pinned ]; then
  if [ $# -lt 1 ] || [ ! -x "$1" ] || { [ $# -ge 2 ] && [ ! -x "$2" ]; }; then
    echo "usage: $0 path/to/zo-studio [path/to/previous/zo-studio]" >&2
    exit 2
  fi
  for t in curl python3 taskset; do
    command -v "$t" >/dev/null || { echo "$t is not installed" >&2; exit 1; }
  done
  first=${ZO_BENCH_CORES:-$(($(nproc) - 4))}
  [ "$first" -ge 0 ] || first=0
  echo "serving bench: $(nproc) cores; load: $(uptime | sed 's/.*load average: //')"
  for n in 2 4; do
    cores="$first-$((first + n - 1))"
    taskset -c "$cores" "$0" --pinned "$n" "$cores" "$(readlink -f "$1")" ${2:+"$(readlink -f "$2")"}
  done
  exit 0
fi

# Pinned: one set of cores.
n=$2 cores=$3 studio=$4 previous=${5:-}
rounds=${ZO_BENCH_ROUNDS:-3}
mib=${ZO_BENCH_MIB:-512}
parallel=${ZO_BENCH_PARALLEL:-50}

# The shares of the reference's rates recorded for the build before file bodies were read ahead of
# their socket (pread on the I/O thread), by core count: one download, the 50 at once.
declare -A recorded=([2 - one]=0.94 [2 - many]=0.56 [4 - one]=0.70 [4 - many]=0.53)

# shellcheck source=studio_server.sh
. "$here/studio_server.sh"
bench_work zo-serve-bench
big="$work/big.bin"
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$big"
sync "$big"  # written back, as a media file long since copied is
cat "$big" > /dev/null  # in the page cache before the first round

ref_pid=
stop_reference() {
  if [ -n "$ref_pid" ]; then
    kill "$ref_pid" 2>/dev/null || true
    wait "$ref_pid" 2>/dev/null || true
  fi
  ref_pid=
}
trap 'stop_reference; studio_cleanup' EXIT

# Starts the server `$1` (reference, or a zo-studio's path); sets url, hdr and server_pid.
start_server() {
  if [ "$1" = reference ]; then
    rm -f "$work/port"
    python3 "$here/sendfile_server.py" "$big" "$work/port" &
    ref_pid=$!
    for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
    [ -s "$work/port" ] || { echo "the reference server did not start" >&2; exit 1; }
    url="http://127.0.0.1:$(cat "$work/port")/big.bin"
    hdr="X-Bench: reference"
    server_pid=$ref_pid
  else
    rm -rf "$work/root"
    mkdir -p "$work/root/data/artifacts/bench"
    ln "$big" "$work/root/data/artifacts/bench/big.bin"
    studio_start "$1"
    url="$base/api/artifacts/data/artifacts/bench/big.bin"
    hdr=$auth
    server_pid=$pid
  fi
}
stop_server() {
  if [ "$1" = reference ]; then stop_reference; else studio_stop > /dev/null; fi
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Prints "MiB/s cpu-seconds" of one download.
one_download() {
  local before after code size took
  before=$(cpu_ticks "$server_pid")
  read -r code size took < <(curl -s -o /dev/null -H "$hdr" -w '%{http_code} %{size_download} %{time_total}\n' "$url")
  after=$(cpu_ticks "$server_pid")
  if [ "$code" != 200 ] || [ "$size" != $((mib * 1024 * 1024)) ]; then
    echo "a download answered $code, $size bytes" >&2
    exit 1
  fi
  awk -v s="$size" -v t="$took" -v c=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f %.2f\n", s / t / 1048576, c / hz }'
}

# Prints the MiB/s of `parallel` downloads at once.
many_downloads() {
  local t0 t1 i total=0 size clients=()
  t0=$(date +%s.%N)
  for i in $(seq 1 "$parallel"); do
    curl -s -o /dev/null -H "$hdr" -w '%{size_download}\n' "$url" > "$work/many.$i" &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  t1=$(date +%s.%N)
  for i in $(seq 1 "$parallel"); do
    size=$(cat "$work/many.$i")
    [ "$size" = $((mib * 1024 * 1024)) ] || { echo "download $i of the $parallel got $size bytes" >&2; exit 1; }
    total=$((total + size))
  done
  awk -v s="$total" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", s / (b - a) / 1048576 }'
}

# Prints the median ms of 15 range reads of 1 MiB from the middle.
range_read() {
  local from=$((mib * 512 * 1024)) i
  for i in $(seq 1 15); do
    curl -s -o /dev/null -H "$hdr" -r "$from-$((from + 1048575))" -w '%{time_total}\n' "$url"
  done | sort -n | awk '{ t[NR] = $1 } END { printf "%.2f\n", t[8] * 1000 }'
}

# The best of the rounds, per server: one (MiB/s), cpu (s), many (MiB/s), range (ms).
declare -A best
keep() {  # keep SERVER FIGURE VALUE higher|lower
  local key="$1 $2" v=$3
  if [ -z "${best[$key]:-}" ] || awk -v a="$v" -v b="${best[$key]}" -v w="$4" \
    'BEGIN { exit !((w == "higher") ? a > b : a < b) }'; then
    best[$key]=$v
  fi
}

servers=(reference this)
[ -n "$previous" ] && servers+=(previous)
for r in $(seq 1 "$rounds"); do
  for k in $(seq 0 $((${#servers[@]} - 1))); do
    s=${servers[$(((k + r) % ${#servers[@]}))]}
    case $s in reference) path=reference ;; this) path=$studio ;; previous) path=$previous ;; esac
    start_server "$path"
    read -r rate cpu < <(one_download)
    keep "$s" one "$rate" higher
    keep "$s" cpu "$cpu" lower
    keep "$s" many "$(many_downloads)" higher
    keep "$s" range "$(range_read)" lower
    stop_server "$path"
  done
done

echo
echo "$n cores (taskset -c $cores), a $mib MiB file, best of $rounds rounds"
printf '  %-34s %10s %10s %10s\n' "" reference "this build" previous
row() {  # row FIGURE TEXT higher|lower
  local prev=${best[previous $1]:--} share
  printf '  %-34s %10s %10s %10s   ' "$2" "${best[reference $1]}" "${best[this $1]}" "$prev"
  if [ "$prev" != - ]; then
    local x
    x=$(awk -v a="${best[this $1]}" -v b="$prev" 'BEGIN { print a / b }')
    printf '%.2fx of the previous build ' "$x"
    if [ "$3" = higher ]; then goal "$x" '>=' 0.8 x; else goal "$x" '<=' 1.2 x; fi
  elif [ -n "${recorded[$n - $1]:-}" ]; then
    share=$(awk -v a="${best[this $1]}" -v b="${best[reference $1]}" 'BEGIN { print a / b }')
    printf '%.2f of the reference, %.2fx the previous build'"'"'s share (%s) ' "$share" \
      "$(awk -v s="$share" -v p="${recorded[$n - $1]}" 'BEGIN { print s / p }')" "${recorded[$n - $1]}"
    goal "$(awk -v s="$share" -v p="${recorded[$n - $1]}" 'BEGIN { print s / p }')" '>=' 0.8 x
  else
    echo "(goal: against a previous build in the run)"
  fi
}
row one "one download (MiB/s)" higher
row cpu "server CPU for it (s)" lower
row many "$parallel at once (MiB/s, all)" higher
row range "1 MiB range read (ms, median)" lower
