#!/usr/bin/env bash
# Recognition quality of extract next to the tesseract command line (default settings,
# one OpenMP thread) on the same files: pages drawn from real prose (a letter, a
# two-column article, a table, small print at 8.5 pt), skewed, with scanner noise and
# JPEG compression, delivered as 200-dpi images, as scanned PDF pages (300-dpi scans the
# helper draws at 144 dpi; the command line reads pdftoppm's 144-dpi drawing of the same
# page) and as dark text on transparent pixels. Prints character error rate and word
# recall per case, then the goals: no case worse than the command line, CER <= 0.02 up
# to 3 degrees on the 10-pt prose PDF pages (letter, article), time <= 1.3x the
# command line (its PDF runs include pdftoppm's drawing, as the helper's include its own).
#
# The default grid is sampled to keep the run to a few minutes on two cores (see skews):
# every skew from -4 to 4 degrees for the PDF pages of the letter and the article, three
# skews of alternating sign for the other pages, no skew or 2 degrees for transparent
# ones. --full runs every skew for every content and delivery. KORVANE_BUILD measures
# a given build folder.
source "$(dirname "$0")/lib.sh"

full=0
[[ ${1:-} == --full ]] && full=1

mkdir "$work/bin"
cp "$helper" "$build"/korvane-*.so "$work/bin/"
helper="$work/bin/korvane-content-helper"
cc -O2 -o "$work/score" "$root/bench/ocr_score.c"
prose="$root/bench/ocr_pages"
font=DejaVu-Serif

# page NAME: a clean 300-dpi letter-size page of the content, and its text in reading order.
page() {
  local name=$1 canvas=(-size 2550x3300 xc:white)
  case $name in
    letter | smallprint)
      local size=10
      [[ $name == smallprint ]] && size=8.5
      convert -density 300 -size 1950x -background white -fill black -font $font -pointsize $size \
        caption:"$(cat "$prose/$name.txt")" "$work/$name-body.png"
      convert "${canvas[@]}" "$work/$name-body.png" -geometry +300+300 -composite -colorspace Gray "$work/$name.png"
      cp "$prose/$name.txt" "$work/$name.truth" ;;
    article)
      # The first two paragraphs fill the left column, the rest the right one.
      awk 'BEGIN { RS = ""; ORS = "\n\n" } NR <= 2' "$prose/article.txt" >"$work/article-1.txt"
      awk 'BEGIN { RS = ""; ORS = "\n\n" } NR > 2' "$prose/article.txt" >"$work/article-2.txt"
      for column in 1 2; do
        convert -density 300 -size 900x -background white -fill black -font $font -pointsize 10 \
          caption:"$(cat "$work/article-$column.txt")" "$work/article-col$column.png"
      done
      convert "${canvas[@]}" "$work/article-col1.png" -geometry +300+300 -composite \
        "$work/article-col2.png" -geometry +1350+300 -composite -colorspace Gray "$work/article.png"
      cat "$work/article-1.txt" "$work/article-2.txt" >"$work/article.truth" ;;
    table)
      local draw=() y=400 line x
      while IFS= read -r line; do
        x=300
        IFS=$'\t' read -r -a cells <<<"$line"
        for cell in "${cells[@]}"; do
          draw+=(-annotate "+$x+$y" "$cell")
          x=$((x + 520))
        done
        y=$((y + 70))
      done <"$prose/table.tsv"
      convert -density 300 "${canvas[@]}" -fill black -font $font -pointsize 10 "${draw[@]}" -colorspace Gray \
        "$work/table.png"
      tr '\t' ' ' <"$prose/table.tsv" >"$work/table.truth" ;;
  esac
}

# scan NAME SKEW OUT: the page turned by SKEW degrees on the scanner bed, with noise
# (seeded: every run measures the same files).
scan() {
  convert -seed 11 "$work/$1.png" -background white -rotate "$2" -gravity center -extent 2550x3300 \
    -attenuate 0.5 +noise Gaussian -colorspace Gray "$3"
}

# deliver NAME SKEW KIND: makes the case's file and prints its path.
deliver() {
  local name=$1 skew=$2 kind=$3 base="$work/case-$1-$2-$3"
  case $kind in
    image)
      scan "$name" "$skew" "$base-scan.png"
      convert "$base-scan.png" -resize 66.667% -quality 70 "$base.jpg"
      echo "$base.jpg" ;;
    pdf)
      scan "$name" "$skew" "$base-scan.png"
      convert "$base-scan.png" -quality 70 "$base-scan.jpg"
      "$root/bench/jpeg_pdf.py" "$base-scan.jpg" 2550 3300 "$base.pdf"
      echo "$base.pdf" ;;
    transparent)
      # Dark text on transparent pixels, as a screenshot or an exported graphic gives it.
      convert "$work/$name.png" -background white -rotate "$skew" -gravity center -extent 2550x3300 \
        -resize 66.667% -negate -background black -alpha shape PNG32:"$base.png"
      echo "$base.png" ;;
  esac
}

total_helper=0
total_cli=0
declare -A kind_helper kind_cli
worse=()
goal_cer=0
printf '%-30s %9s %9s %9s %9s %8s %8s\n' case "CER" "CER cli" recall "rec cli" seconds "s cli"
run_case() {
  local name=$1 skew=$2 kind=$3 file text start helper_s cli_s
  file=$(deliver "$name" "$skew" "$kind")
  printf '{"path":"%s","max_chars":1000000}' "$file" >"$work/request.json"
  start=$EPOCHREALTIME
  "$helper" extract <"$work/request.json" >"$work/reply.json"
  helper_s=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
  python3 -c 'import json,sys; sys.stdout.write(json.load(open(sys.argv[1]))["text"])' "$work/reply.json" >"$work/helper.txt"
  start=$EPOCHREALTIME
  if [[ $kind == pdf ]]; then
    pdftoppm -r 144 -png -singlefile "$file" "$work/render"
    OMP_THREAD_LIMIT=1 tesseract "$work/render.png" - 2>/dev/null >"$work/cli.txt"
  else
    OMP_THREAD_LIMIT=1 tesseract "$file" - 2>/dev/null >"$work/cli.txt"
  fi
  cli_s=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
  read -r cer recall < <("$work/score" "$work/$name.truth" "$work/helper.txt")
  read -r cli_cer cli_recall < <("$work/score" "$work/$name.truth" "$work/cli.txt")
  printf '%-30s %9s %9s %9s %9s %8.2f %8.2f\n' "$name $skew deg $kind" "$cer" "$cli_cer" "$recall" "$cli_recall" \
    "$helper_s" "$cli_s"
  total_helper=$(awk -v a="$total_helper" -v b="$helper_s" 'BEGIN { print a + b }')
  total_cli=$(awk -v a="$total_cli" -v b="$cli_s" 'BEGIN { print a + b }')
  kind_helper[$kind]=$(awk -v a="${kind_helper[$kind]:-0}" -v b="$helper_s" 'BEGIN { print a + b }')
  kind_cli[$kind]=$(awk -v a="${kind_cli[$kind]:-0}" -v b="$cli_s" 'BEGIN { print a + b }')
  # Worse: more than half a point of CER or of recall behind the command line. A table
  # has no one reading order (row by row or column by column are both right), so its
  # CER says little and only its recall counts.
  local order=1
  [[ $name == table ]] && order=0
  if awk -v a="$cer" -v b="$cli_cer" -v r="$recall" -v s="$cli_recall" -v o="$order" \
      'BEGIN { exit !((o && a > b + 0.005) || r < s - 0.005) }'; then
    worse+=("$name $skew $kind")
  fi
  if [[ $kind == pdf && $name != smallprint && $name != table && ${skew#-} -le 3 ]]; then
    goal_cer=$(awk -v a="$goal_cer" -v b="$cer" 'BEGIN { print (b > a ? b : a) }')
  fi
}

# skews NAME KIND: the sampled skews of a content and delivery.
skews() {
  local all="-4 -3 -2 -1 0 1 2 3 4"
  if [[ $full == 1 ]]; then echo "$all"; return; fi
  case $2-$1 in
    pdf-letter | pdf-article) echo "$all" ;;
    pdf-table | image-letter | image-table) echo "0 2 -4" ;;
    pdf-smallprint | image-article | image-smallprint) echo "0 -2 4" ;;
    transparent-letter) echo "0 2" ;;
    transparent-*) echo 0 ;;
  esac
}

for name in letter article table smallprint; do page "$name"; done
for kind in pdf image transparent; do
  for name in letter article table smallprint; do
    for skew in $(skews "$name" "$kind"); do run_case "$name" "$skew" "$kind"; done
  done
done

echo
printf 'cases worse than the command line: %s (target 0)%s\n' "${#worse[@]}" "${worse:+: ${worse[*]}}"
printf 'largest CER, 10-pt prose PDF pages up to 3 degrees: %s (target <= 0.02)\n' "$goal_cer"
for kind in pdf image transparent; do
  printf '  %-12s %.1f s vs %.1f s, ratio %s\n' "$kind" "${kind_helper[$kind]}" "${kind_cli[$kind]}" \
    "$(ratio "${kind_helper[$kind]}" "${kind_cli[$kind]}")"
done
printf 'time: %.1f s vs %.1f s, ratio %s (target <= 1.3)\n' "$total_helper" "$total_cli" "$(ratio "$total_helper" "$total_cli")"
