#!/usr/bin/env bash
# Start-up of the light commands next to a C program that prints one line.
source "$(dirname "$0")/lib.sh"
compare "availability vs minimal C" 1.3 "$helper availability" "$minimal"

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
    compare "availability, Qwen3 0.6B vs minimal C" 1.3 "$helper availability" "$minimal"
  XDG_CACHE_HOME="$work/unwritable-cache" \
    compare "  the header read on every run" - "$helper availability" "$minimal"
else
  echo "availability with a real-size model: skipped, $real_model is absent (bench/model.sh makes it)"
fi
