#!/usr/bin/env bash
# Health while a large project record is read: a project of 10,000 analysed videos (a record of
# about 28 MB, written straight into its folder), then N reads of it at once (default: twice the
# cores, one more) and GET /api/health asked while they are in flight. Prints the record's size,
# health's time alone and with the reads in flight, the slowest read, and the server's peak memory.
# Builds nothing: bench/large_record_bench.sh path/to/zo-studio [N]
set -euo pipefail

if [ $# -lt 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 path/to/zo-studio [reads]" >&2
  exit 2
fi
studio=$(readlink -f "$1")
readers=${2:-$((2 * $(nproc) + 1))}
for t in curl python3; do
  command -v "$t" >/dev/null || { echo "$t is not installed" >&2; exit 1; }
done

# shellcheck source=studio_server.sh
. "$(dirname "$(readlink -f "$0")")/studio_server.sh"
bench_work zo-record-bench
studio_start "$studio"

body='{"name":"large","output":{"width":1920,"height":1080,"frame_rate":{"num":30,"den":1}}}'
id=$(curl -sf -H "$auth" -H 'Content-Type: application/json' --data "$body" "$base/api/projects" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
record="$root/data/tasks/$id/project.json"

python3 - "$record" <<'PY'
import json, os, sys
path = sys.argv[1]
p = json.load(open(path))
art = "data/artifacts/" + p["id"]
tools = ["temporal", "quality", "audio", "person", "visual", "shake"]
for i in range(10000):
    aid = f"asset-{i}-5f0c2a7e-4b1d-4e9a-9c3f-0d8e6b7a1c2d"
    name = f"IMG_{10000 + i}.MOV"
    p["assets"].append({
        "id": aid, "name": name,
        "source_path": f"/Users/someone/Movies/Trip to the coast/day {i % 30}/{name}",
        "source_size": 123456789 + i, "source_modified_ms": 1700000000000 + i, "source_created_ms": 0,
        "info": {"kind": "video", "duration_us": 12345678, "width": 3840, "height": 2160, "rotation_degrees": 0,
                 "video_codec": "hevc", "frame_rate": None, "time_base": None, "start_time_us": 0,
                 "has_audio": False, "audio_codec": None, "audio_sample_rate": None, "color_transfer": None},
        "thumbnail_path": f"{art}/thumbnails/{aid}.jpg",
        "samples": [{"asset_id": aid, "requested_time_us": s * 1000000, "source_time_us": s * 1000000 + 16683,
                     "image_path": f"{art}/frames/{aid}/{s}.jpg", "width": 640, "height": 360} for s in range(4)],
        "proxy": {"path": f"{art}/proxies/{aid}.mp4", "source_start_us": 0, "duration_us": 12345678},
        "analyses": [{"tool": t, "run_id": f"run-{i}-{t}", "result_path": f"{art}/{t}/{aid}/result.json",
                      "source": {"size": 123456789 + i, "modified_ms": 1700000000000 + i},
                      "parameters": {"model": "default", "sample_interval_us": 1000000}} for t in tools],
    })
tmp = path + ".bench"
with open(tmp, "w") as f:
    json.dump(p, f, indent=2, ensure_ascii=False)
os.replace(tmp, path)
PY
size=$(stat -c %s "$record")
sleep 2.1  # the record settles, as a user's own record has long before it is read again

health() { curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H "$auth" "$base/api/health"; }
peak() { sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$pid/status"; }
code=$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "$base/api/projects/$id")
[ "$code" = 200 ] || { echo "GET the project answered $code" >&2; cat "$work/stderr.log" >&2; exit 1; }

echo "zo-studio pid $pid, $(nproc) cores; record $size bytes; $readers reads at once"
echo "health alone: $(health)"
for round in cold kept; do
  if [ "$round" = cold ]; then  # a new revision, read for the first time
    python3 -c 'import os,sys; p=sys.argv[1]; t=p+".b"; open(t,"w").write(open(p).read()); os.replace(t,p)' "$record"
  else
    sleep 2.1  # settled: its parsed copy is kept from the first read on
    curl -s -o /dev/null -H "$auth" "$base/api/projects/$id"
  fi
  echo 5 > "/proc/$pid/clear_refs"  # the peak of this round alone
  peak_before=$(peak)
  t0=$(date +%s.%N)
  for i in $(seq 1 "$readers"); do
    curl -s -o /dev/null -w '%{time_total}\n' -H "$auth" "$base/api/projects/$id" > "$work/read-$i.txt" &
  done
  sleep 0.05
  h=$(health)
  wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
  slowest=$(cat "$work"/read-*.txt | sort -n | tail -1)
  echo "$round: health with the reads in flight: $h; slowest read ${slowest}s; peak memory $peak_before -> $(peak)"
done
studio_stop
