#!/usr/bin/env bash
# wrk against a built zo-studio on loopback with the access guard on:
#   GET /api/health and GET /api/projects (after creating 100 projects and letting their records
#   settle, so the list answers from its kept summaries), 10 s each, 4 threads, 64 connections;
#   prints requests/s, p99 latency and the list's rate as a share of health's in the same run.
#   Goals: >= 20,000 req/s for health, >= 10,000 req/s for the list of 100 (on four cores).
# Builds nothing: bench/http_bench.sh path/to/zo-studio
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 path/to/zo-studio" >&2
  exit 2
fi
studio=$(readlink -f "$1")
for t in wrk curl; do
  command -v "$t" >/dev/null || { echo "$t is not installed (scripts/setup)" >&2; exit 1; }
done

duration=${ZO_BENCH_DURATION:-10s}
threads=4
connections=64
projects=100

work=$(mktemp -d "${TMPDIR:-/tmp}/zo-http-bench.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh data root with the shipped configuration.
root="$work/root"
mkdir -p "$root/config"
shipped="$(dirname "$(readlink -f "$0")")/../resources/config"
if [ -d "$shipped" ]; then
  cp -r "$shipped/." "$root/config/"
else
  printf '%s\n' '{' '  "tasks": "data/tasks",' '  "artifacts": "data/artifacts",' \
    '  "inbox": "data/inbox",' '  "runs": "data/runs"' '}' > "$root/config/paths.json"
fi

token="bench-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
ready="$work/ready.json"
ZORVANE_TOKEN="$token" "$studio" --root "$root" --listen 127.0.0.1:0 --ready-file "$ready" \
  > "$work/stdout.log" 2> "$work/stderr.log" &
pid=$!

for _ in $(seq 1 100); do
  [ -s "$ready" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "zo-studio exited early:" >&2; cat "$work/stderr.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$ready" ] || { echo "no ready file after 10 s" >&2; exit 1; }
port=$(sed -n 's/.*"port"[[:space:]]*:[[:space:]]*\([0-9]*\).*/\1/p' "$ready")
[ -n "$port" ] || { echo "no port in the ready file: $(cat "$ready")" >&2; exit 1; }
base="http://127.0.0.1:$port"
auth="Authorization: Bearer $token"
echo "zo-studio pid $pid on $base ($(nproc) cores; load: $(uptime | sed 's/.*load average: //'))"

# The guard must be on: no token, no answer.
unauth=$(curl -s -o /dev/null -w '%{http_code}' "$base/api/health")
authd=$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "$base/api/health")
echo "GET /api/health: $unauth without the token, $authd with it"
[ "$authd" = 200 ] || { echo "health does not answer 200 with the token" >&2; exit 1; }

with_projects=1
body='{"name":"Project 0","output":{"width":1920,"height":1080,"frame_rate":{"num":30,"den":1}}}'
code=$(curl -s -o "$work/create.json" -w '%{http_code}' -H "$auth" -H 'Content-Type: application/json' \
  --data "$body" "$base/api/projects")
if [ "$code" = 404 ]; then
  with_projects=0
  echo "POST /api/projects answers 404: no project routes in this build, skipping the projects part"
elif [ "$code" != 200 ]; then
  echo "POST /api/projects answered $code: $(cat "$work/create.json")" >&2
  exit 1
else
  t0=$(date +%s.%N)
  for i in $(seq 1 $((projects - 1))); do
    body="{\"name\":\"Project $i\",\"output\":{\"width\":1920,\"height\":1080,\"frame_rate\":{\"num\":30,\"den\":1}}}"
    code=$(curl -s -o "$work/create.json" -w '%{http_code}' -H "$auth" -H 'Content-Type: application/json' \
      --data "$body" "$base/api/projects")
    [ "$code" = 200 ] || { echo "creating project $i answered $code: $(cat "$work/create.json")" >&2; exit 1; }
  done
  t1=$(date +%s.%N)
  sleep 2.1  # the records settle: the list then keeps their summaries
  listed=$(curl -s -H "$auth" "$base/api/projects" | grep -o '"id"' | wc -l)
  echo "created $projects projects in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s; the list names $listed"
  [ "$listed" = "$projects" ] || { echo "the list does not name every project" >&2; exit 1; }
fi

# Runs wrk on one path and prints its line of figures.
bench() {
  local path=$1 out
  out=$(wrk -t "$threads" -c "$connections" -d "$duration" --latency -H "$auth" "$base$path")
  echo "$out" > "$work/wrk-$(echo "$path" | tr / _).log"
  local rps p99 non2xx errors
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  non2xx=$(echo "$out" | awk '/Non-2xx or 3xx responses:/ {print $NF}')
  errors=$(echo "$out" | sed -n 's/^ *Socket errors: *//p')
  printf '%-18s %10s req/s   p99 %8s' "GET $path" "$rps" "$p99"
  [ -n "$non2xx" ] && printf '   NON-2XX: %s' "$non2xx"
  [ -n "$errors" ] && printf '   socket errors: %s' "$errors"
  printf '\n'
  if [ "$path" = /api/health ]; then
    health_rps=$rps
    awk -v r="$rps" 'BEGIN { printf "  goal >= 20000 req/s: %s\n", (r + 0 >= 20000) ? "met" : "NOT met" }'
  fi
  if [ "$path" = /api/projects ]; then
    awk -v r="$rps" -v h="$health_rps" 'BEGIN {
      printf "  %.1f%% of health in this run; goal >= 10000 req/s: %s\n", 100 * r / h, (r + 0 >= 10000) ? "met" : "NOT met" }'
  fi
}

echo "wrk: $threads threads, $connections connections, $duration each, Authorization: Bearer"
health_rps=0
bench /api/health
if [ "$with_projects" = 1 ]; then
  bench /api/projects
fi

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
echo "zo-studio stopped by SIGTERM, exit status $status"
