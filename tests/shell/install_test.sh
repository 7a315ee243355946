#!/usr/bin/env bash
# Installs KAVO into a scratch prefix as scripts/install does, validates the
# desktop entry and the AppStream metainfo, checks that the runtime library
# is private to the program and the icon sizes, starts the
# installed program (the smoke test) and checks that its window's class is
# the desktop entry's. Run under xvfb-run.
#   install_test.sh BUILD_DIR SMOKE_TEST
set -euo pipefail
build="$1"
smoke="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
id=app.kavo.photos

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"
for f in bin/kavo lib/kavo/libonnxruntime.so.1 share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
         share/icons/hicolor/scalable/apps/$id.svg; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# The runtime library is private to the program: nothing of ours in the
# public lib/, and the program's run path leads to lib/kavo/.
extra="$(find "$prefix/lib" -maxdepth 1 -type f)"
[ -z "$extra" ] || { echo "in the public lib/: $extra"; exit 1; }
runpath="$(readelf -d "$prefix/bin/kavo" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')"
[ "$runpath" = '$ORIGIN/../lib/kavo' ] || { echo "kavo's run path is '$runpath'"; readelf -d "$prefix/bin/kavo"; exit 1; }
if ldd "$prefix/lib/kavo/libonnxruntime.so.1" | grep -q 'not found'; then
  echo "the runtime library's own libraries are missing:"; ldd "$prefix/lib/kavo/libonnxruntime.so.1"; exit 1
fi
desktop-file-validate "$prefix/share/applications/$id.desktop"
appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml"
grep -qx "StartupWMClass=$id" "$prefix/share/applications/$id.desktop"
grep -qx "Icon=$id" "$prefix/share/applications/$id.desktop"
for size in 16 24 32 48 64 128 256 512; do
  got="$(identify -format '%wx%h' "$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png")"
  [ "$got" = "${size}x${size}" ] || { echo "icon ${size}x${size} is $got"; exit 1; }
done
# The page's and the window's icon (ui/icon.png, in the source) is the same
# picture as the 512 px one drawn from the SVG: a changed drawing needs
#   vips thumbnail data/$id.svg "ui/icon.png[strip,compression=9]" 512 --height 512
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
diff="$(compare -metric AE -fuzz 2% "$root/ui/icon.png" "$prefix/share/icons/hicolor/512x512/apps/$id.png" null: 2>&1 || true)"
[ "$diff" = 0 ] || { echo "ui/icon.png differs from the SVG's 512 px drawing in $diff pixels"; exit 1; }

# The installed program finds its runtime library in ../lib/kavo and shows its page.
KAVO_SMOKE_KEEP="$tmp/run" bash "$smoke" "$prefix/bin/kavo"
grep -q "pinned ONNX Runtime: $prefix/bin/../lib/kavo/libonnxruntime.so.1" "$tmp/run.log" ||
  { echo "the runtime library was not taken from the prefix"; cat "$tmp/run.log"; exit 1; }
