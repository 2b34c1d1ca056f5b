#!/usr/bin/env bash
# The memory "convert_image" takes at 1, 4 and 12 MP, JPEG to PNG and HEIC to JPEG, as
# the watchdog counts it (the helper and its child together, sampled every 2 ms; the
# largest of three runs), beside the peak RSS of vips and heif-convert on the same
# picture, with the ratio. /usr/bin/time alone cannot give the helper's figure: it shows
# the larger of the two processes, or only the helper's when the child is torn down after
# the helper has answered. docs/protocol.md quotes these figures.
source "$(dirname "$0")/lib.sh"
cmake --build "$build" --target make_photo >/dev/null
cd "$work"
mkdir out

# peak_sum_mib IN OUT PROFILE: the helper's peak over three runs, in MiB.
peak_sum_mib() {
  python3 - "$helper" "$@" <<'PY'
import json, os, subprocess, sys, time
helper, src, out, profile = sys.argv[1:5]
def resident(pid):
    try:
        with open(f"/proc/{pid}/statm") as f: return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError: return 0
def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f: return [int(c) for c in f.read().split()]
    except OSError: return []
peaks = []
for _ in range(3):
    if os.path.exists(out): os.unlink(out)
    s, d = os.stat(src), os.stat(os.path.dirname(out))
    request = {"protocol_version": 1, "request_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff", "profile": profile,
               "input_path": src, "output_path": out,
               "expected_input_identity": {"device": s.st_dev, "inode": s.st_ino},
               "expected_output_parent_identity": {"device": d.st_dev, "inode": d.st_ino},
               "limits": {"max_input_bytes": 536870912, "max_output_bytes": 1073741824, "max_pixels": 100000000,
                          "max_memory_mb": 16384}}
    run = subprocess.Popen([helper, "convert_image"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    run.stdin.write(json.dumps(request).encode())
    run.stdin.close()
    peak = 0
    while run.poll() is None:
        peak = max(peak, resident(run.pid) + sum(resident(c) for c in children(run.pid)))
        time.sleep(0.002)
    if b'"ok":true' not in run.stdout.read(): sys.exit(f"convert_image failed on {src}")
    peaks.append(peak)
print(f"{max(peaks) / 2**20:.1f}")
PY
}

# row LABEL IN OUT PROFILE PEER_NAME PEER_COMMAND...: one line of figures.
row() {
  local label=$1 in=$2 out=$3 profile=$4 name=$5
  shift 5
  local helperMiB peerKiB
  helperMiB=$(bench peak_sum_mib "$in" "$out" "$profile")
  peerKiB=$(bench peak_rss_kb "$@")
  python3 -c 'import sys; h, p = float(sys.argv[2]), int(sys.argv[4]) / 1024
print(f"{sys.argv[1]}: helper {h:.1f} MiB, {sys.argv[3]} {p:.1f} MiB, ratio {h / p:.2f} (load {sys.argv[5]})")' \
    "$label" "$helperMiB" "$name" "$peerKiB" "$(load)"
}

for size in "1 1155 866" "4 2309 1732" "12 4000 3000"; do
  read -r mp width height <<<"$size"
  "$build/make_photo" "j$mp.jpg" "$width" "$height" 6 300 3072
  row "JPEG->PNG $mp MP (${width}x$height, orientation 6)" "$work/j$mp.jpg" "$work/out/j$mp.png" \
    "jpeg-to-png/oriented-rgb/v1" vips vips autorot "j$mp.jpg" "vips$mp.png"
  if command -v heif-enc >/dev/null; then
    "$build/make_photo" "p$mp.jpg" "$width" "$height" 1 72 p3
    convert "p$mp.jpg" "p$mp.png"
    heif-enc -q 90 "p$mp.png" -o "h$mp.heic" >/dev/null 2>&1
    row "HEIC->JPEG $mp MP (${width}x$height, Display P3)" "$work/h$mp.heic" "$work/out/h$mp.jpg" \
      "heic-to-jpeg/oriented-opaque-quality90/v1" heif-convert heif-convert -q 90 "h$mp.heic" "heif$mp.jpg"
  fi
done
