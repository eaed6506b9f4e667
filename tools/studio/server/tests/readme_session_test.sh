#!/usr/bin/env bash
# Runs the README's example session as pasted, against the built server on a fresh data root, with a
# small folder that mixes a photo with a video as a phone's folder does, the photo sorting first
# (PHOTO_NAME IMG_0001.jpg) or last (IMG_0003.jpg). Paths, the port and the server's program, root
# and resources are the only things changed; the server gets the README's own arguments.
# HELD says what holds the session's port before it starts:
#   none  nothing: the session works as written;
#   port  another zo-studio with the README's token, on a root of its own: the session works
#         against its own server only, and the other one's root gets no project;
#   root  another zo-studio with the README's token on the session's own root: the session's server
#         cannot start, and the session prints the one line saying so and reaches no server.
# Usage: readme_session_test.sh SOURCE_DIR ZO_STUDIO PHOTO_NAME [HELD]
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true  # a & in a replacement stays a &
src=$1
exe=$2
photo=$3
held=${4:-none}
case "$held" in none | port | root) ;; *) echo "readme session: unknown HELD $held"; exit 1 ;; esac
command -v jq >/dev/null || { echo "readme session: jq is missing (scripts/setup installs it)"; exit 1; }

work=$(mktemp -d)
other_pid=
cleanup() {
  if [ -n "$other_pid" ]; then
    kill "$other_pid" 2>/dev/null || true
    wait "$other_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

home=$work/home
mkdir -p "$home/Videos/trip" "$home/Videos/day2" "$home/Music" "$work/root" "$work/other" "$work/out"
ff() { ffmpeg -nostdin -v error -y "$@"; }
ff -f lavfi -i testsrc2=size=320x240:rate=1 -frames:v 1 "$home/Videos/trip/$photo"
ff -f lavfi -i testsrc2=size=320x180:rate=30 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$home/Videos/trip/IMG_0002.mov"
ff -f lavfi -i testsrc2=size=320x180:rate=30 -t 2 -c:v libx264 -pix_fmt yuv420p "$home/Videos/day2/clip.mp4"
ff -f lavfi -i sine=frequency=330:sample_rate=44100 -t 8 -c:a aac "$home/Music/song.m4a"
printf '[00:01.00]Hello\n[00:03.00]World\n' >"$home/Music/song.lrc"

# A free port below the system's ephemeral range, where no outgoing connection (nor its TIME_WAIT)
# takes it before the server does.
port=$(python3 - <<'PY'
import random, socket
lo, hi = 32768, 60999
try:
    lo, hi = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
except (OSError, ValueError):
    pass
ports = list(range(1024, lo)) or list(range(hi + 1, 65536))
for port in random.sample(ports, min(200, len(ports))):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
PY
)
[ -n "$port" ] || { echo "readme session: no free port below the ephemeral range"; exit 1; }

# The first sh block of the README, up to the end of the session.
session=$(awk '/^```sh$/ {on=1; next} on && /^```$/ {exit} on {print}' "$src/README.md")
[ -n "$session" ] || { echo "readme session: no sh block in README.md"; exit 1; }
token=$(sed -n 's/^export ZORVANE_TOKEN=//p' <<<"$session")
[ -n "$token" ] || { echo "readme session: it no longer sets ZORVANE_TOKEN"; exit 1; }

# Another server takes the port first (or the next free one, which then becomes the session's).
if [ "$held" != none ]; then
  other_root=$work/other
  [ "$held" = root ] && other_root=$work/root
  ZORVANE_TOKEN=$token "$exe" --root "$other_root" --resources "$src/resources" --listen "127.0.0.1:$port" \
    --port-fallback --ready-file "$work/other.json" >"$work/other.log" 2>&1 &
  other_pid=$!
  until [ -s "$work/other.json" ] || ! kill -0 "$other_pid" 2>/dev/null; do sleep 0.2; done
  [ -s "$work/other.json" ] || { echo "readme session: the other server did not start"; cat "$work/other.log"; exit 1; }
  port=$(jq .port "$work/other.json")
fi
other_projects() { curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/projects"; }

session=${session//\/home\/me/$home}
session=${session//4317/$port}
# The server the session starts, with the README's arguments: the built one on the temporary root,
# not scripts/run's build.
started=
script=
while IFS= read -r line; do
  if [[ $line =~ ^bash\ scripts/run(.*)\ \&(.*)$ ]]; then
    line="\"$exe\" --root \"$work/root\" --resources \"$src/resources\" --listen 127.0.0.1:$port${BASH_REMATCH[1]}"
    line+=" >\"$work/server.log\" 2>&1 &${BASH_REMATCH[2]}"
    started=1
  fi
  script+=$line$'\n'
done <<<"$session"
[ -n "$started" ] || { echo "readme session: it no longer starts the server with bash scripts/run ... &"; exit 1; }

printf '%s' "$script" >"$work/session.sh"
# The session's own server ends before its root is looked at.
printf 'kill $SERVER 2>/dev/null && wait $SERVER\n' >>"$work/session.sh"
touch "$work/server.log"
set +e
(cd "$work/out" && HOME="$home" timeout 300 bash "$work/session.sh" >"$work/session.out" 2>&1)
status=$?
set -e
out=$(cat "$work/session.out")
fail() { echo "readme session: $1"; echo "--- output"; echo "$out"; echo "--- server"; tail -n 40 "$work/server.log"; exit 1; }

if [ "$held" = root ]; then
  # Its server could not have the root: one line, nothing asked of the server holding it.
  grep -qF 'the server did not start' <<<"$out" || fail "the session did not say its server did not start"
  [ -z "$(grep -vF 'the server did not start' <<<"$out")" ] || fail "the session went on past its line"
  grep -qF 'in use by another zo-studio' "$work/server.log" || fail "the server did not name the root's holder"
  [ "$(other_projects)" = "[]" ] || fail "the other server got a project: $(other_projects)"
  echo "readme session: passed"
  exit 0
fi
[ "$held" = none ] || [ "$(other_projects)" = "[]" ] || fail "the other server got a project: $(other_projects)"
[ "$status" -eq 0 ] || fail "the session exited $status"
grep -rqF '"Trip"' "$work/root/data" || fail "the session's own root has no project Trip"

# What the comments promise, in the order the session prints them.
expect() { grep -qF -- "$1" <<<"$out" || fail "no '$1' in the output"; }
expect '"name": "Trip"'
expect '"version_conflict"'
expect '"interrupted"'
grep -q '"status": "succeeded",' <<<"$out" || fail "no run succeeded"
grep -qF '"video": "data/artifacts/' <<<"$out" || fail "the export made no video"
grep -qE '^[0-9]+$' <<<"$out" || fail "the timeline save printed no version"
grep -q '"invalid_range"' <<<"$out" && fail "a clip was refused"
grep -q '"empty_timeline"' <<<"$out" && fail "the export found no clip"
[ -s "$work/out/trip.mp4" ] || fail "the export was not fetched"
echo "readme session: passed"; [ -z "${ZO_README_SESSION_SHOW:-}" ] || echo "$out"
