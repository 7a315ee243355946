#!/usr/bin/env bash
# Installs KAVO into a scratch prefix as scripts/install does, validates the
# desktop entry and the AppStream metainfo, checks the icon sizes, starts the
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
for f in bin/kavo lib/libonnxruntime.so.1 share/applications/$id.desktop share/metainfo/$id.metainfo.xml; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
desktop-file-validate "$prefix/share/applications/$id.desktop"
appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml"
grep -qx "StartupWMClass=$id" "$prefix/share/applications/$id.desktop"
grep -qx "Icon=$id" "$prefix/share/applications/$id.desktop"
for size in 16 24 32 48 64 128 256 512; do
  got="$(identify -format '%wx%h' "$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png")"
  [ "$got" = "${size}x${size}" ] || { echo "icon ${size}x${size} is $got"; exit 1; }
done

# The installed program finds its runtime library in ../lib and shows its page.
KAVO_SMOKE_KEEP="$tmp/run" bash "$smoke" "$prefix/bin/kavo"
grep -q "pinned ONNX Runtime: $prefix/bin/../lib/libonnxruntime.so.1" "$tmp/run.log" ||
  { echo "the runtime library was not taken from the prefix"; cat "$tmp/run.log"; exit 1; }
