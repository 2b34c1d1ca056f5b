#!/usr/bin/env bash
# The model commands. "availability" start-up next to the minimal C program, with a
# complete model installed (every check runs; the runtime module must not be loaded);
# "classify" end to end with the tiny model; then one exchange taken apart (module
# load, model load, prompt, generation, tokens per second) for one and two threads, on
# the tiny model and on a larger random model where the arithmetic dominates.
source "$(dirname "$0")/lib.sh"
cmake --build "$build" -- -j1 make_tiny_model model_timing korvane_model_module >/dev/null
"$build/make_tiny_model" "$work/models"
"$build/make_tiny_model" "$work/models" --bench
mkdir -p "$work/share/korvane-content-helper"
cp "$work/models/tiny.gguf" "$work/share/korvane-content-helper/model.gguf"
export XDG_DATA_HOME="$work/share"

compare "availability vs minimal C" 1.3 "$helper availability" "$minimal"
# The same executable answering a usage failure: its start-up without any model check,
# so the share of the checks themselves shows.
json="$work/usage.json"
hyperfine -N -i --warmup 20 --min-runs 200 --export-json "$json" "$helper availability" "$helper Availability" >/dev/null 2>&1
python3 - "$json" <<'PY'
import json, sys
a, b = (r["mean"] for r in json.load(open(sys.argv[1]))["results"])
print(f"{'availability vs usage failure (same binary)':<40} {a*1000:8.2f} ms  vs {b*1000:8.2f} ms  ratio {a/b:.3f}")
PY
"$helper" availability
loaded=$(LD_DEBUG=files "$helper" availability 2>&1 >/dev/null | grep -c 'korvane-model\.so' || true)
printf 'availability loads korvane-model.so: %s\n' "$([[ $loaded -eq 0 ]] && echo no || echo YES)"

request='{"text":"Invoice 4471\nAmount due: 120.00 EUR by March 3.","categories":[{"id":"invoice"},{"id":"receipt"}],"max_tokens":1500}'
printf '%s' "$request" >"$work/classify.json"
printf 'classify reply: '
"$helper" classify <"$work/classify.json"
json="$work/classify-hyperfine.json"
hyperfine --warmup 3 --runs 20 --export-json "$json" "$helper classify <$work/classify.json" >/dev/null 2>&1
python3 - "$json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(f"classify end to end, tiny model             {r['mean']*1000:8.1f} ms (+/- {r['stddev']*1000:.1f})")
PY
printf 'peak RSS of classify: %s KiB\n' "$(peak_rss_kb "$helper" classify <"$work/classify.json")"

echo "one exchange, tiny model (2 layers, 64 dimensions):"
"$build/model_timing" "$work/models/tiny.gguf" 1 2 1 2
echo "one exchange, bench model (8 layers, 1024 dimensions, F16):"
"$build/model_timing" "$work/models/bench.gguf" 1 2 1 2
