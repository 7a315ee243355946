#!/bin/bash
# A library KAVO cannot open (a read-only db.sqlite, as a restore from a
# backup may leave it): an error dialog shows the reason and the library's
# path, and once it is closed the process ends with exit code 101.
#   fatal_dialog_test.sh KAVO PROBE      (under xvfb-run, no window manager)
set -u
kavo=$1
probe=$2
shots=${KAVO_SCREENSHOT_DIR:-$(dirname "$kavo")/ui-screenshots}/window
d=$(mktemp -d)
db=$d/data/app.kavo.photos/db.sqlite
cleanup() { chattr -i "$db" 2>/dev/null; rm -rf "$d"; }
trap cleanup EXIT
export HOME=$d XDG_DATA_HOME=$d/data XDG_CACHE_HOME=$d/cache
mkdir -p "$(dirname "$db")" "$shots"
: > "$db"
chmod 0444 "$db"
chattr +i "$db" 2>/dev/null  # root writes through the mode bits; not through this

fail() { echo "FAIL: $*"; echo "--- stderr:"; cat "$d/err"; exit 1; }

"$kavo" 2> "$d/err" &
pid=$!
"$probe" KAVO "$shots/fatal-dialog.png" > "$d/probe" || { kill -9 $pid; fail "no error dialog"; }
wait $pid
rc=$?
[ "$rc" -eq 101 ] || fail "exit code $rc, want 101"
grep -q "failed to init db: attempt to write a readonly database" "$d/err" || fail "no reason on standard error"
grep -q "showing the start-up error: failed to init db" "$d/err" || fail "the dialog did not carry the reason"
echo "fatal dialog: shown, exit code $rc"
