#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it as a user would meet it:
# its control data and contents (dpkg-deb), lintian's verdict when lintian is there, its
# dependencies against this system (apt-get's simulation), then installs it with dpkg
# into a throwaway root and runs the installed-helper test against that root.
# Usage: package_test.sh BUILD_DIR INSTALLED_HELPER_TEST
set -euo pipefail
build=$1
installed_test=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/cpack/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "checked: $(basename "$deb")"

# Control data: the computed library dependencies and the hand-listed data packages.
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
names=" $(tr ',' '\n' <<<"$depends" | awk '{ print $1 }' | tr '\n' ' ')"
for package in libc6 libstdc++6 libheif1 libpoppler-cpp0v5 libtesseract5 liblcms2-2 tesseract-ocr-eng poppler-data; do
  [[ "$names" == *" $package "* ]] || fail "Depends lacks $package"
done
[[ $(dpkg-deb --field "$deb" Architecture) == "$(dpkg --print-architecture)" ]] || fail "wrong Architecture"

# Contents: the executable, every module, the manual page, the schemas, the documents.
dpkg-deb --contents "$deb" | awk '{ print $6 }' >"$work/contents"
for path in ./usr/bin/korvane-content-helper ./usr/share/man/man1/korvane-content-helper.1.gz \
    ./usr/share/doc/korvane-content-helper/copyright ./usr/share/doc/korvane-content-helper/changelog.gz \
    ./usr/share/korvane-content-helper/schema/convert_image.reply.schema.json; do
  grep -qxF "$path" "$work/contents" || fail "the package lacks $path"
done
for module in pdf ocr heif color model raster; do
  grep -qxF "./usr/lib/korvane-content-helper/korvane-$module.so" "$work/contents" || fail "the package lacks korvane-$module.so"
done
echo "dpkg-deb: control fields and contents as expected"

if command -v lintian >/dev/null; then
  # Errors and warnings fail; informational tags are printed only.
  verdict=0
  lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || verdict=$?
  sed -i '/running with root privileges/d' "$work/lintian.log"
  if ((verdict)); then
    cat "$work/lintian.log" >&2
    fail "lintian reports errors or warnings"
  fi
  echo "lintian: no errors or warnings"
  cat "$work/lintian.log"
else
  echo "lintian: not installed, skipped"
fi

# Every dependency resolves on this system (nothing is installed: a simulation).
apt-get install --simulate -qq "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "dependencies do not resolve"; }
grep -q "^Inst korvane-content-helper" "$work/apt.log" || { cat "$work/apt.log" >&2; fail "apt would not install the package"; }
echo "apt-get --simulate: every dependency resolves here"

# A real dpkg install, into a root of its own; its libraries come from this system.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless --log=/dev/null \
  -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
dpkg --root="$root" --force-not-root -s korvane-content-helper | grep -q "^Status: install ok installed" ||
  fail "dpkg does not list the package as installed"
echo "dpkg -i: installed into a throwaway root"

KORVANE_INSTALLED_PREFIX="$root/usr" "$installed_test" --gtest_brief=1
