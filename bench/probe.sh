#!/usr/bin/env bash
# "probe_images" over 5000 and 500 camera-like JPEGs in one request, next to vipsheader
# and exiftool -fast2 over the same files; start-up of the light image commands.
source "$(dirname "$0")/lib.sh"
cmake --build "$build" --target make_probe_corpus >/dev/null
"$build/make_probe_corpus" "$work" 5000

request() {  # request FILE COUNT
  python3 - "$work" "$2" >"$1" <<'PY'
import json, sys
d, n = sys.argv[1], int(sys.argv[2])
print(json.dumps({"protocol_version": 1, "request_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff",
  "profile": "jpeg-to-png/oriented-rgb/v1",
  "items": [{"path": f"{d}/photo{i}.jpg", "to": "png"} for i in range(n)],
  "limits": {"max_input_bytes": 8388608, "max_output_bytes": 8388608, "max_pixels": 100000000, "max_memory_mb": 2048}}))
PY
}
request "$work/probe5000.json" 5000
request "$work/probe500.json" 500
(cd "$work" && ls photo*.jpg | sort -V > files5000 && head -n 500 files5000 > files500)

compare_runs() {  # label target cmdA cmdB
  local json="$work/$RANDOM.json"
  hyperfine --warmup 2 --runs 10 --export-json "$json" "$3" "$4" >/dev/null 2>&1
  python3 - "$json" "$1" "$2" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
a, b = r[0]["mean"], r[1]["mean"]
print(f"{sys.argv[2]:<44} {a*1000:9.1f} ms  vs {b*1000:9.1f} ms  ratio {a/b:.3f} (target {sys.argv[3]})")
PY
}

cd "$work"
compare_runs "probe 5000 vs vipsheader 5000" "< 1" \
  "sh -c '$helper probe_images < probe5000.json'" "sh -c 'xargs vipsheader < files5000'"
compare_runs "probe 5000 vs exiftool -fast2 5000" "report" \
  "sh -c '$helper probe_images < probe5000.json'" "sh -c 'xargs exiftool -fast2 -Orientation -ImageSize < files5000'"
compare_runs "probe 500 vs vipsheader 500" "< 1" \
  "sh -c '$helper probe_images < probe500.json'" "sh -c 'xargs vipsheader < files500'"
compare_runs "probe 5000 vs probe 500 (linear: ~10)" "~10" \
  "sh -c '$helper probe_images < probe5000.json'" "sh -c '$helper probe_images < probe500.json'"
printf '%-44s %9s KiB (target < 65536)\n' "peak RSS, probe 5000" "$(/usr/bin/time -f '%M' sh -c "$helper probe_images < probe5000.json >/dev/null" 2>&1 | tail -n 1)"

# Start-up of the light image commands next to the minimal C program.
echo '{"protocol_version":1,"request_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","profile":"jpeg-to-png/oriented-rgb/v1"}' > avail.json
python3 - "$work" > probe1.json <<'PY'
import json, sys
print(json.dumps({"protocol_version": 1, "request_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff",
  "profile": "jpeg-to-png/oriented-rgb/v1", "items": [{"path": sys.argv[1] + "/photo0.jpg", "to": "png"}],
  "limits": {"max_input_bytes": 8388608, "max_output_bytes": 8388608, "max_pixels": 100000000, "max_memory_mb": 2048}}))
PY
compare "probe_images (1 JPEG) vs minimal C" 1.4 "sh -c '$helper probe_images < probe1.json'" "sh -c '$minimal < probe1.json'"
compare "image_availability vs minimal C" 1.4 "sh -c '$helper image_availability < avail.json'" "sh -c '$minimal < avail.json'"
