#!/usr/bin/env bash
# extract next to its peer tools on the same inputs, in one hyperfine run each:
# embedded text against pdftotext, recognition against the tesseract command at the
# helper's settings, a refused file against the minimal C program; then the peak
# resident memory of an 8-page scanned PDF and the character error rate of the
# recognizer with and without its dictionaries.
source "$(dirname "$0")/lib.sh"

# compare with fewer runs, for commands that take a second: same output as compare.
compare_few() {
  local label=$1 target=$2 json="$work/$RANDOM.json"
  shift 2
  hyperfine -N --warmup 3 --min-runs 20 --export-json "$json" "$1" "$2" >/dev/null 2>"$json.err" ||
    { cat "$json.err" >&2; return 1; }
  local a b
  a=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$json")
  b=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][1]["mean"])' "$json")
  printf '%-40s %8.2f ms  vs %8.2f ms  ratio %s (target <= %s)\n' "$label" \
    "$(awk -v v="$a" 'BEGIN{print v*1000}')" "$(awk -v v="$b" 'BEGIN{print v*1000}')" "$(ratio "$a" "$b")" "$target"
}

# A private copy of the helper and its modules: a rebuild of the shared tree during the
# runs would otherwise fail some of them.
mkdir "$work/bin"
cp "$helper" "$build"/korvane-*.so "$build/generate_extract_fixtures" "$work/bin/"
helper="$work/bin/korvane-content-helper"
fixtures="$work/fixtures"
"$work/bin/generate_extract_fixtures" "$fixtures"
# Copies just made are not remembered as checked for two seconds (remembered_check.h).
sleep 3

# request NAME JSON: a request file; every run reads it on standard input.
request() { printf '%s' "$2" >"$work/$1.json"; }
request fifty "{\"path\":\"$fixtures/fifty.pdf\",\"max_pages\":50}"
request page "{\"path\":\"$fixtures/page.pdf\"}"
request letter "{\"path\":\"$fixtures/letter.png\"}"
request scanned "{\"path\":\"$fixtures/scanned.pdf\"}"
request scanned8 "{\"path\":\"$fixtures/scanned8.pdf\"}"
request big "{\"path\":\"$fixtures/big.pdf\"}"
request notes "{\"path\":\"$fixtures/notes.txt\"}"

# The helper's recognizer settings, given to the tesseract command: LSTM only, page
# segmentation of whole pages, no dictionaries, one OpenMP thread.
tess_settings="--oem 1 --psm 3 -l eng -c lstm_use_matrix=0 -c load_system_dawg=0 -c load_freq_dawg=0 \
-c load_punc_dawg=0 -c load_number_dawg=0 -c load_unambig_dawg=0 -c load_bigram_dawg=0"

compare "one-page text PDF vs pdftotext" 1.2 \
  "sh -c '$helper extract < $work/page.json'" \
  "sh -c 'pdftotext $fixtures/page.pdf -'"
compare "50-page text PDF vs pdftotext" 1.2 \
  "sh -c '$helper extract < $work/fifty.json'" \
  "sh -c 'pdftotext $fixtures/fifty.pdf -'"
compare_few "letter PNG vs tesseract" 1.1 \
  "sh -c '$helper extract < $work/letter.json'" \
  "sh -c 'OMP_THREAD_LIMIT=1 tesseract $fixtures/letter.png - $tess_settings'"
compare_few "scanned PDF page vs pdftoppm+tesseract" 1.1 \
  "sh -c '$helper extract < $work/scanned.json'" \
  "sh -c 'pdftoppm -r 144 -gray -png -singlefile $fixtures/scanned.pdf $work/page && OMP_THREAD_LIMIT=1 tesseract --dpi 144 $work/page.png - $tess_settings'"
compare "oversize PDF vs minimal C" 1.4 \
  "sh -c '$helper extract < $work/big.json'" \
  "sh -c '$minimal < $work/big.json'"
compare "unsupported file vs minimal C" 1.4 \
  "sh -c '$helper extract < $work/notes.json'" \
  "sh -c '$minimal < $work/notes.json'"

printf '%-40s %8s KiB\n' "peak RSS, 8-page scanned PDF" "$(peak_rss_kb sh -c "exec $helper extract < $work/scanned8.json")"
printf '%-40s %8s KiB\n' "peak RSS, 50-page text PDF" "$(peak_rss_kb sh -c "exec $helper extract < $work/fifty.json")"
printf '%-40s %8s KiB\n' "peak RSS, oversize PDF" "$(peak_rss_kb sh -c "exec $helper extract < $work/big.json")"

# Character error rate on a harder page: the letter at 50 dpi, blurred, as a rough JPEG.
convert "$fixtures/letter.png" -resize 33% -blur 0x0.5 -quality 25 "$work/rough.jpg"
cat >"$work/expected.txt" <<'TEXT'
Dear Ms Alvarez,
The quick brown fox jumps over the lazy dog.
Your invoice number 4471 was paid on March 3.
Please keep this letter with your records.
TEXT
cer() {
  python3 - "$1" "$work/expected.txt" <<'PY'
import sys
got, want = (open(p).read().split() for p in sys.argv[1:3])
got, want = " ".join(got), " ".join(want)
row = list(range(len(want) + 1))
for i, a in enumerate(got, 1):
    prev, row[0] = row[0], i
    for j, b in enumerate(want, 1):
        prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (a != b))
print(f"{row[-1] / len(want):.4f}")
PY
}
for image in "$fixtures/letter.png" "$work/rough.jpg"; do
  OMP_THREAD_LIMIT=1 tesseract "$image" "$work/without" $tess_settings >/dev/null 2>&1
  OMP_THREAD_LIMIT=1 tesseract "$image" "$work/with" --oem 1 --psm 3 -l eng >/dev/null 2>&1
  printf '%-40s without dictionaries %s, with %s\n' "CER $(basename "$image")" \
    "$(cer "$work/without.txt")" "$(cer "$work/with.txt")"
done
