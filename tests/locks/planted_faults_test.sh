#!/usr/bin/env bash
# planted_faults_test.sh CXX SRC_DIR FILE: FILE compiles with the lock
# analysis as an error, and fails with each planted fault.
set -uo pipefail
cxx=$1 src=$2 file=$3
compile() { "$cxx" -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I"$src" "$@" "$file"; }
if ! compile; then
  echo "FAIL: the file without faults does not compile"
  exit 1
fi
status=0
for fault in FAULT_UNLOCKED_READ FAULT_UNLOCKED_WRITE FAULT_REQUIRES_UNMET FAULT_ACCESS_AFTER_UNLOCK \
             FAULT_WAIT_UNLOCKED FAULT_WRITE_UNDER_READER FAULT_CALLBACK_UNASSERTED; do
  if compile -D"$fault" 2>/dev/null; then
    echo "FAIL: $fault compiles: the lock analysis let it through"
    status=1
  else
    echo "ok: $fault refused"
  fi
done
exit $status
