#!/usr/bin/env bash
# Starts the real kavo (inside xvfb-run) with temporary XDG directories,
# waits for the embedded page to load and for its command round trip to
# reach the back end, then takes a screenshot and checks it is not blank.
set -euo pipefail
kavo="$1"
tmp="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" \
  XDG_CONFIG_HOME="$tmp/config" MESA_SHADER_CACHE_DISABLE=true
mkdir -p "$HOME"

"$kavo" </dev/null >"$tmp/stdout" 2>"$tmp/stderr" &
pid=$!

# report_renderer is the page's own call, after get_setting answered.
for _ in $(seq 1 600); do
  if grep -q "kavo: webview renderer: " "$tmp/stderr"; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "kavo exited early"; cat "$tmp/stderr"; exit 1
  fi
  sleep 0.1
done
if ! grep -q "kavo: webview renderer: " "$tmp/stderr"; then
  echo "the page's command never reached the back end"; cat "$tmp/stderr"; exit 1
fi
grep -q 'kavo: hw_decode browser args: ""' "$tmp/stderr" || { echo "no hw_decode line"; exit 1; }
if grep -q "showing in-app error page" "$tmp/stderr"; then
  echo "the guard refused the app's own page"; cat "$tmp/stderr"; exit 1
fi

# Xvfb's GL is llvmpipe: the web process rasterises on the CPU.
grep -q "kavo: web view raster: cpu (renderer: llvmpipe" "$tmp/stderr" || { echo "no CPU raster line"; cat "$tmp/stderr"; exit 1; }
web="$(pgrep -P "$pid" -x WebKitWebProces | head -1)"
[ -n "$web" ] || { echo "no web process"; exit 1; }
tr '\0' '\n' <"/proc/$web/environ" | grep -qx "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1" ||
  { echo "the web process lacks WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"; exit 1; }

[ -n "${KAVO_SMOKE_KEEP:-}" ] && cp "$tmp/stderr" "$KAVO_SMOKE_KEEP.log"

# The first paint may follow the round trip: shoot until the window area
# shows the page (dark background with text), for up to 30 s.
window_colours=0
for _ in $(seq 1 60); do
  import -window root "$tmp/shot.png"
  window_colours="$(convert "$tmp/shot.png" -crop 1270x800+0+0 +repage -format '%k' info:)"
  if [ "$window_colours" -ge 8 ]; then break; fi
  sleep 0.5
done
[ -n "${KAVO_SMOKE_KEEP:-}" ] && cp "$tmp/shot.png" "$KAVO_SMOKE_KEEP.png"
echo "screenshot: window area $window_colours colours"
if [ "$window_colours" -lt 8 ]; then
  echo "the screenshot is blank"; exit 1
fi
kill -0 "$pid" || { echo "kavo died"; exit 1; }
# The window's class is the desktop entry's id (data/app.kavo.photos.desktop).
xwininfo -root -tree | grep -q '("app.kavo.photos" "app.kavo.photos")' ||
  { echo "no window of class app.kavo.photos"; xwininfo -root -tree | grep '("'; exit 1; }
echo "smoke test passed"
