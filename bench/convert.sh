#!/usr/bin/env bash
# "convert_image" next to vips and ImageMagick (JPEG to PNG, orientation applied, on a
# clean, a noisy and, with the camera samples at hand, a natural photo, each with the
# PNG writer's deflate candidates) and next to heif-convert (HEIC to JPEG); output
# sizes and peak RSS. First one picture at 0.2, 1.4 and 12 MP both ways, where a small
# picture shows what every conversion pays whatever its size.
source "$(dirname "$0")/lib.sh"
cmake --build "$build" --target make_photo >/dev/null
cd "$work"
"$build/make_photo" photo.jpg 4000 3000 6 300 3072
"$build/make_photo" noisy.jpg 4000 3000 6 300 3072 4
"$build/make_photo" big.jpg 8660 5774 6 300 3072
# A natural photo at 12 MP with sensor noise, when the real camera files are at hand.
natural=$(realpath -m "$root/../shared/samples/ph_pug.heic")
if [[ -f "$natural" ]] && heif-convert "$natural" natural.png >/dev/null 2>&1; then
  convert natural.png -resize 4000x3000! -attenuate 0.3 +noise Gaussian -quality 92 natural.jpg
  exiftool -q -overwrite_original -n -Orientation=6 natural.jpg
fi

# request IN OUT PROFILE: a convert_image request with the current identities.
request() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, os, sys
src, out, profile = sys.argv[1:4]
s, d = os.stat(src), os.stat(os.path.dirname(out))
print(json.dumps({"protocol_version": 1, "request_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff", "profile": profile,
  "input_path": src, "output_path": out,
  "expected_input_identity": {"device": s.st_dev, "inode": s.st_ino},
  "expected_output_parent_identity": {"device": d.st_dev, "inode": d.st_ino},
  "limits": {"max_input_bytes": 536870912, "max_output_bytes": 1073741824, "max_pixels": 100000000, "max_memory_mb": 16384}}))
PY
}
request "$work/big.jpg" "$work/big.png" "jpeg-to-png/oriented-rgb/v1" > big.json

# size_row LABEL RUNS HELPER_REQUEST HELPER_OUT PEER_COMMAND PEER_OUT PEER TARGET: the
# helper and a peer on one picture in one hyperfine run (each through sh, so both pay
# the same shell), with the ratio of the means.
size_row() {
  local label=$1 runs=$2 request=$3 out=$4 peer=$5 peerOut=$6 name=$7 target=$8 json="$work/$RANDOM.json"
  bench hyperfine -N --warmup 3 --runs "$runs" --export-json "$json" --prepare "rm -f $out $peerOut" \
    "sh -c '$helper convert_image < $request > /dev/null'" "sh -c '$peer > /dev/null 2>&1'" >/dev/null 2>&1
  rm -f "$out" "$peerOut"
  python3 - "$json" "$label" "$name" "$target" "$(load)" <<'PY'
import json, sys
h, p = (r["mean"] for r in json.load(open(sys.argv[1]))["results"])
print(f"{sys.argv[2]}: helper {h*1000:.1f} ms, {sys.argv[3]} {p*1000:.1f} ms, ratio {h/p:.3f} (target <= {sys.argv[4]}; load {sys.argv[5]})")
PY
}
echo "== one picture at three sizes"
heic_sizes=false
if command -v heif-enc >/dev/null && "$helper" image_availability < /dev/null >/dev/null; then heic_sizes=true; fi
for size in "0.2 451 461 40" "1.4 1440 960 20" "12 4000 3000 5"; do
  read -r mp width height runs <<<"$size"
  "$build/make_photo" "size$mp.jpg" "$width" "$height" 6 300 3072
  request "$work/size$mp.jpg" "$work/size$mp.png" "jpeg-to-png/oriented-rgb/v1" > "size$mp.png.json"
  size_row "JPEG->PNG $mp MP (${width}x$height, orientation 6)" "$runs" "size$mp.png.json" "size$mp.png" \
    "vips autorot size$mp.jpg vips$mp.png" "vips$mp.png" vips 0.5
  if $heic_sizes; then
    # As phones write them: upright, Display P3, quality 90.
    "$build/make_photo" "p3-$mp.jpg" "$width" "$height" 1 72 p3
    convert "p3-$mp.jpg" "p3-$mp.png"
    heif-enc -q 90 "p3-$mp.png" -o "size$mp.heic" >/dev/null 2>&1
    request "$work/size$mp.heic" "$work/size$mp.out.jpg" "heic-to-jpeg/oriented-opaque-quality90/v1" > "size$mp.jpg.json"
    size_row "HEIC->JPEG $mp MP (${width}x$height, Display P3)" "$runs" "size$mp.jpg.json" "size$mp.out.jpg" \
      "heif-convert -q 90 size$mp.heic heif$mp.jpg" "heif$mp.jpg" heif-convert 1.0
  fi
done

# libheif's encoder pads a picture of 451 x 461 to whole coding blocks and crops it back
# ('clap'), which the module applies itself. Median and minimum of one run, both tools.
if $heic_sizes; then
  cmake --build "$build" --target make_heic_fixtures >/dev/null
  "$build/make_heic_fixtures" --cropped clap0.2.heic 451 461
  request "$work/clap0.2.heic" "$work/clap0.2.out.jpg" "heic-to-jpeg/oriented-opaque-quality90/v1" > clap0.2.json
  bench hyperfine -N --warmup 3 --runs 40 --export-json clap.json --prepare "rm -f clap0.2.out.jpg heif-clap.jpg" \
    "sh -c '$helper convert_image < clap0.2.json > /dev/null'" \
    "sh -c 'heif-convert -q 90 clap0.2.heic heif-clap.jpg > /dev/null 2>&1'" >/dev/null 2>&1
  python3 - clap.json clap0.2.heic "$(load)" <<'PY'
import json, statistics, sys
data = open(sys.argv[2], "rb").read()
h, p = (r["times"] for r in json.load(open(sys.argv[1]))["results"])
print(f"HEIC->JPEG 0.2 MP 451x461 cropped ('clap' {'present' if b'clap' in data else 'absent'}): "
      f"median helper {statistics.median(h)*1000:.1f} ms, heif-convert {statistics.median(p)*1000:.1f} ms, "
      f"ratio {statistics.median(h)/statistics.median(p):.3f}; min ratio {min(h)/min(p):.3f} (target <= 1.0; load {sys.argv[3]})")
PY
fi

# The PNG writer's choices on the oriented pixels: filters, deflate libraries, levels.
c++ -O2 -o deflate_candidates "$root/bench/deflate_candidates.cc" -lisal -ldeflate -lz -lpthread

# png_vs_peers NAME LABEL: the helper against vips and ImageMagick on NAME.jpg.
png_vs_peers() {
  local name=$1
  request "$work/$name.jpg" "$work/helper.png" "jpeg-to-png/oriented-rgb/v1" > "$name.json"
  hyperfine --warmup 1 --runs 5 --export-json "$name.hf.json" \
    --prepare 'rm -f helper.png vips.png magick.png' \
    "sh -c '$helper convert_image < $name.json > /dev/null'" \
    "vips autorot $name.jpg vips.png" \
    "convert $name.jpg -auto-orient magick.png" >/dev/null 2>&1
  rm -f helper.png vips.png magick.png
  sh -c "$helper convert_image < $name.json > /dev/null"; vips autorot "$name.jpg" vips.png; convert "$name.jpg" -auto-orient magick.png
  python3 - "$name.hf.json" "$2" "$(stat -c %s helper.png)" "$(stat -c %s vips.png)" "$(stat -c %s magick.png)" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
h, v, m = (x["mean"] for x in r)
hs, vs, ms = map(int, sys.argv[3:6])
print(f"JPEG->PNG {sys.argv[2]}: helper {h*1000:.0f} ms, vips {v*1000:.0f} ms, convert {m*1000:.0f} ms")
print(f"  time ratio vs vips {h/v:.3f} (target <= 0.35), vs convert {h/m:.3f}")
print(f"  size: helper {hs} B, vips {vs} B, convert {ms} B; ratio vs convert {hs/ms:.3f} (ideally <= 1.0)")
PY
  convert "$name.jpg" -auto-orient "$name.ppm"
  echo "  the writer's candidates on these pixels (single thread unless stated, best of 3):"
  ./deflate_candidates "$name.ppm"
  rm -f "$name.ppm"
}
png_vs_peers photo "12 MP, orientation 6"
png_vs_peers noisy "12 MP with sensor noise, orientation 6"
[[ -f natural.jpg ]] && png_vs_peers natural "12 MP natural photo with noise, orientation 6"

rm -f big.png
rss=$(/usr/bin/time -f '%M' sh -c "$helper convert_image < big.json > /dev/null" 2>&1 | tail -n 1)
awk -v kb="$rss" 'BEGIN { printf "JPEG->PNG 50 MP peak RSS: %d KiB = %.2f bytes per pixel (target <= 12)\n", kb, kb * 1024 / (8660 * 5774) }'

if command -v heif-enc >/dev/null && "$helper" image_availability < /dev/null >/dev/null; then
  convert photo.jpg -auto-orient -strip photo.png
  heif-enc -q 90 photo.png -o photo.heic >/dev/null 2>&1
  # Phones' 12 MP grids of 512 x 512 tiles, made by code: one stored turned, one upright.
  cmake --build "$build" --target make_heic_fixtures >/dev/null
  "$build/make_heic_fixtures" --photo-grid grid_turned.heic turned
  "$build/make_heic_fixtures" --photo-grid grid_upright.heic upright
  # HEIC_FILE NAME LABEL: the helper against heif-convert on one file, 5 runs each, with
  # the peak RSS of one run of each.
  heic_vs_heif_convert() {
    request "$1" "$work/$2.jpg" "heic-to-jpeg/oriented-opaque-quality90/v1" > "$2.json"
    hyperfine --warmup 1 --runs 5 --export-json "$2.hf.json" --prepare "rm -f $2.jpg heif.jpg" \
      "sh -c '$helper convert_image < $2.json > /dev/null'" "heif-convert -q 90 $1 heif.jpg" >/dev/null 2>&1
    rm -f "$2.jpg" heif.jpg
    local helper_kb heif_kb
    helper_kb=$(peak_rss_kb sh -c "$helper convert_image < $2.json")
    heif_kb=$(peak_rss_kb heif-convert -q 90 "$1" heif.jpg)
    python3 - "$2.hf.json" "$3" "$helper_kb" "$heif_kb" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
h, v = (x["mean"] for x in r)
hk, vk = int(sys.argv[3]), int(sys.argv[4])
print(f"{sys.argv[2]}: helper {h*1000:.0f} ms, heif-convert {v*1000:.0f} ms, ratio {h/v:.3f} (target <= 1.0)")
print(f"  peak RSS: helper {hk} KiB, heif-convert {vk} KiB, ratio {hk/vk:.3f} (target <= 1.0)")
PY
  }
  heic_vs_heif_convert "$work/photo.heic" helper "HEIC->JPEG 12 MP single image"
  heic_vs_heif_convert "$work/grid_turned.heic" grid_turned "HEIC->JPEG 12 MP grid made by code, turned"
  heic_vs_heif_convert "$work/grid_upright.heic" grid_upright "HEIC->JPEG 12 MP grid made by code, upright"
  # A real camera file: a tiled grid stored turned, as phones write portrait photos.
  camera=$(realpath -m "$root/../shared/samples/ph_arrow.heic")
  if [[ -f "$camera" ]]; then
    heic_vs_heif_convert "$camera" camera "HEIC->JPEG 12 MP camera grid, turned"
  fi
fi
