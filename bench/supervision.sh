#!/usr/bin/env bash
# What running extract and the image commands in a supervised child costs a run: the
# fixed cost of a one-page extract, a one-item probe_images and a 0.2 MP conversion,
# each beside the same run of a build of KORVANE_BASELINE_REV (default: the last commit
# whose commands ran in-process), in one hyperfine run. Target: at most 0.3 ms more.
# KORVANE_BASELINE_BUILD names a build folder of the baseline to use as it is.
source "$(dirname "$0")/lib.sh"
if [[ -n ${KORVANE_BASELINE_BUILD:-} ]]; then
  baseline="$KORVANE_BASELINE_BUILD/korvane-content-helper"
else
  git -C "$root" worktree add -q --detach "$work/base" "${KORVANE_BASELINE_REV:-c4cba9f}"
  trap 'git -C "$root" worktree remove --force "$work/base"; rm -rf "$work"' EXIT
  cmake -S "$work/base" -B "$work/base/build" -G Ninja >/dev/null
  cmake --build "$work/base/build" --target korvane-content-helper -- -j"$(nproc)" >/dev/null
  baseline="$work/base/build/korvane-content-helper"
fi
cmake --build "$build" --target make_photo generate_extract_fixtures >/dev/null
"$build/generate_extract_fixtures" "$work/fixtures"
"$build/make_photo" "$work/small.jpg" 451 461 6 300 3072
mkdir "$work/out"

cd "$work"
printf '{"path":"%s"}' "$work/fixtures/tall-text.pdf" > extract.json
python3 - "$work" > probe.json <<'PY'
import json, sys
print(json.dumps({"protocol_version": 1, "request_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff",
  "profile": "jpeg-to-png/oriented-rgb/v1", "items": [{"path": sys.argv[1] + "/small.jpg", "to": "png"}],
  "limits": {"max_input_bytes": 8388608, "max_output_bytes": 8388608, "max_pixels": 100000000, "max_memory_mb": 2048}}))
PY
python3 - "$work" > convert.json <<'PY'
import json, os, sys
src, out = sys.argv[1] + "/small.jpg", sys.argv[1] + "/out/small.png"
s, d = os.stat(src), os.stat(os.path.dirname(out))
print(json.dumps({"protocol_version": 1, "request_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff",
  "profile": "jpeg-to-png/oriented-rgb/v1", "input_path": src, "output_path": out,
  "expected_input_identity": {"device": s.st_dev, "inode": s.st_ino},
  "expected_output_parent_identity": {"device": d.st_dev, "inode": d.st_ino},
  "limits": {"max_input_bytes": 8388608, "max_output_bytes": 8388608, "max_pixels": 100000000, "max_memory_mb": 2048}}))
PY

# row LABEL COMMAND REQUEST RUNS: this build and the baseline run by turns, so that a load
# that comes and goes weighs on both alike; the figure is the median of the differences
# of neighbouring runs.
row() {
  bench python3 - "$1" "$helper" "$baseline" "$2" "$3" "$4" "$work/out/small.png" "$(load)" <<'PY'
import os, statistics, subprocess, sys, time
label, helper, baseline, command, request, runs, output, load = sys.argv[1:9]
def once(binary):
    if os.path.exists(output):
        os.remove(output)
    with open(request) as given:
        started = time.perf_counter()
        subprocess.run([binary, command], stdin=given, stdout=subprocess.DEVNULL, check=False)
        return time.perf_counter() - started
for _ in range(10):
    once(helper), once(baseline)
a, b = [], []
for i in range(int(runs)):
    pair = (once(helper), once(baseline)) if i % 2 == 0 else tuple(reversed((once(baseline), once(helper))))
    a.append(pair[0]); b.append(pair[1])
added = statistics.median(x - y for x, y in zip(a, b))
print(f"{label:<36} supervised {statistics.median(a)*1000:7.2f} ms  in-process {statistics.median(b)*1000:7.2f} ms  "
      f"added {added*1000:+.2f} ms (target <= 0.30; load {load})")
PY
}
row "extract, one-page text PDF" extract extract.json 300
row "probe_images, one JPEG" probe_images probe.json 500
row "convert_image, 0.2 MP JPEG to PNG" convert_image convert.json 200
