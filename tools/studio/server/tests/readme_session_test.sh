#!/usr/bin/env bash
# Runs the README's example session as pasted, against the built server on a fresh data root, with a
# small folder that mixes a photo with a video as a phone's folder does, the photo sorting first
# (PHOTO_NAME IMG_0001.jpg) or last (IMG_0003.jpg). Paths, the port and the server's start are the
# only things changed. Usage: readme_session_test.sh SOURCE_DIR ZO_STUDIO PHOTO_NAME
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true  # a & in a replacement stays a &
src=$1
exe=$2
photo=$3
command -v jq >/dev/null || { echo "readme session: jq is missing (scripts/setup installs it)"; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

home=$work/home
mkdir -p "$home/Videos/trip" "$home/Videos/day2" "$home/Music" "$work/root" "$work/out"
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
session=${session//\/home\/me/$home}
session=${session//4317/$port}
# The server the session starts: the built one on the temporary root, not scripts/run's build.
start="\"$exe\" --root \"$work/root\" --resources \"$src/resources\" --listen 127.0.0.1:$port >\"$work/server.log\" 2>&1 &"
case "$session" in *"bash scripts/run &"*) ;; *) echo "readme session: it no longer starts with bash scripts/run &"; exit 1 ;; esac
session=${session/bash scripts\/run &/$start}

printf '%s\n' "$session" >"$work/session.sh"
printf 'kill $SERVER\n' >>"$work/session.sh"
set +e
(cd "$work/out" && HOME="$home" timeout 300 bash "$work/session.sh" >"$work/session.out" 2>&1)
status=$?
set -e
out=$(cat "$work/session.out")
fail() { echo "readme session: $1"; echo "--- output"; echo "$out"; echo "--- server"; tail -n 40 "$work/server.log"; exit 1; }
[ "$status" -eq 0 ] || fail "the session exited $status"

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
