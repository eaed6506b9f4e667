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

# shellcheck source=studio_server.sh
. "$(dirname "$(readlink -f "$0")")/studio_server.sh"
bench_work zo-http-bench
studio_start "$studio"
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
    printf '  '
    goal "$rps" '>=' 20000 " req/s"
  fi
  if [ "$path" = /api/projects ]; then
    awk -v r="$rps" -v h="$health_rps" 'BEGIN { printf "  %.1f%% of health in this run ", 100 * r / h }'
    goal "$rps" '>=' 10000 " req/s"
  fi
}

echo "wrk: $threads threads, $connections connections, $duration each, Authorization: Bearer"
health_rps=0
bench /api/health
if [ "$with_projects" = 1 ]; then
  bench /api/projects
fi

studio_stop
