# Shared pieces of the benchmarks: build, the minimal C program, hyperfine ratios.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup"
# KORVANE_BUILD names a build folder to measure as it is, instead of building the default one.
if [[ -n ${KORVANE_BUILD:-} ]]; then
  build=$KORVANE_BUILD
else
  build_log=$(mktemp)
  build=$("$root/scripts/build" 2>"$build_log") || { cat "$build_log" >&2; exit 1; }
  rm -f "$build_log"
fi
helper="$build/korvane-content-helper"
# A library changed less than two seconds ago is not remembered as checked
# (remembered_check.h), so runs right after a rebuild would read every module's tree.
if [[ -n $(find "$build" -maxdepth 1 -name '*.so*' -newermt '-3 seconds' -print -quit) ]]; then sleep 3; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/minimal" "$root/bench/minimal.c"
cc -O2 -o "$work/peak_rss" "$root/bench/peak_rss.c"
minimal="$work/minimal"

# bench COMMAND...: runs the command (a shell function too) holding the machine's
# benchmark lock, so that no other benchmark times at once.
bench() { ( flock 9; "$@" ) 9>/tmp/bench.lock; }
# load: the load average of the last minute, to print beside the figures.
load() { cut -d' ' -f1 /proc/loadavg; }

# mean_seconds NAME COMMAND...: hyperfine mean of one command, in seconds.
# ratio A B: A / B with three decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# compare LABEL TARGET FILE CMD_A CMD_B: runs both commands in one hyperfine run and
# prints A's mean, B's mean and the ratio A/B against the target.
compare() {
  local label=$1 target=$2 json="$work/$RANDOM.json"
  shift 2
  hyperfine -N --warmup 20 --min-runs 200 --export-json "$json" "$1" "$2" >/dev/null 2>&1
  local a b
  a=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$json")
  b=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][1]["mean"])' "$json")
  printf '%-40s %8.2f ms  vs %8.2f ms  ratio %s (target <= %s)\n' "$label" \
    "$(awk -v v="$a" 'BEGIN{print v*1000}')" "$(awk -v v="$b" 'BEGIN{print v*1000}')" "$(ratio "$a" "$b")" "$target"
}

# peak_rss_kb COMMAND...: peak resident set of one run, in KiB: of the largest process it
# started, the helper's child included (bench/peak_rss.c).
peak_rss_kb() { "$work/peak_rss" "$@" 2>&1 >/dev/null | tail -n 1; }