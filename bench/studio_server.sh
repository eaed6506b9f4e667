# shellcheck shell=bash
# shellcheck disable=SC2034  # the variables set here are the sourcing bench's
# Sourced by the benches that run a built zo-studio: on loopback with the access guard on, over a
# fresh data root with the shipped configuration.
#   bench_work NAME   makes the work folder $work; on exit the server is stopped and $work removed
#   studio_start PATH starts PATH over $work/root; sets pid, root, token, auth (its header) and base
#   studio_stop       stops the server with SIGTERM and prints its exit status
#   goal              from goal.sh: whether a figure meets its goal

bench_resources="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../resources"
# shellcheck source=goal.sh
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/goal.sh"

pid=
work=

studio_cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [ -n "$work" ]; then rm -rf "$work"; fi
}

bench_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap studio_cleanup EXIT
}

studio_start() {
  local studio=$1 ready="$work/ready.json"
  root="$work/root"
  mkdir -p "$root/config"
  if [ -d "$bench_resources/config" ]; then
    cp -r "$bench_resources/config/." "$root/config/"
  else
    printf '%s\n' '{' '  "tasks": "data/tasks",' '  "artifacts": "data/artifacts",' \
      '  "inbox": "data/inbox",' '  "runs": "data/runs"' '}' > "$root/config/paths.json"
  fi

  rm -f "$ready"  # a server started before in this work folder left its own
  token="bench-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  ZORVANE_TOKEN="$token" "$studio" --root "$root" --listen 127.0.0.1:0 --ready-file "$ready" \
    > "$work/stdout.log" 2> "$work/stderr.log" &
  pid=$!

  for _ in $(seq 1 100); do
    [ -s "$ready" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "zo-studio exited early:" >&2; cat "$work/stderr.log" >&2; exit 1; }
    sleep 0.1
  done
  [ -s "$ready" ] || { echo "no ready file after 10 s" >&2; exit 1; }
  local port
  port=$(sed -n 's/.*"port"[[:space:]]*:[[:space:]]*\([0-9]*\).*/\1/p' "$ready")
  [ -n "$port" ] || { echo "no port in the ready file: $(cat "$ready")" >&2; exit 1; }
  base="http://127.0.0.1:$port"
  auth="Authorization: Bearer $token"
}

studio_stop() {
  local status=0
  kill -TERM "$pid"
  wait "$pid" || status=$?
  pid=
  echo "zo-studio stopped by SIGTERM, exit status $status"
}
