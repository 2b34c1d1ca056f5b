#!/usr/bin/env bash
# Start-up of the light commands next to a C program that prints one line (given the
# same standard input, for the commands that take a request).
source "$(dirname "$0")/lib.sh"
compare "availability vs minimal C" 1.4 "$helper availability" "$minimal"

cmake --build "$build" --target make_probe_corpus >/dev/null
"$build/make_probe_corpus" "$work" 1
echo '{"protocol_version":1,"request_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","profile":"jpeg-to-png/oriented-rgb/v1"}' >"$work/avail.json"
printf '{"protocol_version":1,"request_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","profile":"jpeg-to-png/oriented-rgb/v1","items":[{"path":"%s/photo0.jpg","to":"png"}],"limits":{"max_input_bytes":8388608,"max_output_bytes":8388608,"max_pixels":100000000,"max_memory_mb":2048}}' \
  "$work" >"$work/probe1.json"
echo 'plain notes' >"$work/notes.txt"
printf '{"path":"%s/notes.txt"}' "$work" >"$work/notes.json"
compare "image_availability vs minimal C" 1.4 "sh -c '$helper image_availability < $work/avail.json'" \
  "sh -c '$minimal < $work/avail.json'"
compare "probe_images (1 JPEG) vs minimal C" 1.4 "sh -c '$helper probe_images < $work/probe1.json'" \
  "sh -c '$minimal < $work/probe1.json'"
compare "extract, unsupported file vs minimal C" 1.4 "sh -c '$helper extract < $work/notes.json'" \
  "sh -c '$minimal < $work/notes.json'"

# availability with a model of real size installed: the Qwen3 0.6B of bench/model.sh,
# whose header holds 5.9 MB of vocabulary and merges before its tensor list. The
# verdict on it is remembered after the first run; the second line shows the header
# read on every run (a cache folder that cannot be written), as after each change.
source "$root/bench/real_models.sh"
real_model="$models/qwen3-0.6b-q4_k_m.gguf"
if [[ -f $real_model ]]; then
  mkdir -p "$work/data/korvane-content-helper" "$work/cache"
  ln -s "$real_model" "$work/data/korvane-content-helper/model.gguf"
  : >"$work/unwritable-cache"
  export XDG_DATA_HOME="$work/data"
  if ! XDG_CACHE_HOME="$work/cache" "$helper" availability | grep -q '"model_available":true'; then
    echo "availability does not call $real_model ready" >&2
    exit 1
  fi
  XDG_CACHE_HOME="$work/cache" \
    compare "availability, Qwen3 0.6B vs minimal C" 1.4 "$helper availability" "$minimal"
  XDG_CACHE_HOME="$work/unwritable-cache" \
    compare "  the header read on every run" - "$helper availability" "$minimal"
else
  echo "availability with a real-size model: skipped, $real_model is absent (bench/model.sh makes it)"
fi
