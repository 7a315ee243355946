#!/bin/sh
# Local storage written in one run is there in the next. WebKit's network
# process commits local storage once the program it served has exited, so the
# second run starts when no process holds a file of the first any more.
set -u
harness=$1
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
xvfb-run -a "$harness" --storage write "$d" || exit 1
i=0
while ls -l /proc/[0-9]*/fd 2>/dev/null | grep -qF -- "$d/"; do
  i=$((i + 1))
  if [ "$i" -gt 300 ]; then echo "the first run's processes still hold $d" >&2; exit 1; fi
  sleep 0.1
done
xvfb-run -a "$harness" --storage read "$d"
