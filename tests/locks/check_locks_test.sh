#!/usr/bin/env bash
# scripts/check-locks against a copy of src/ with one file planted per case,
# holding one line: a standard lock outside base/ must fail, the annotated
# types, base/ itself and comments must pass.
#   check_locks_test.sh SOURCE_DIR
set -euo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$root/src" "$work/src"

# expected result | planted file | its line
cases=(
  'fail|runtime/planted.cpp|std::mutex m;'
  'fail|ingest/planted.h|  mutable std::mutex m;'
  'fail|app/commands/planted.cpp|std::lock_guard<std::mutex> g(m);'
  'fail|ai/planted.cpp|std::lock_guard g(m);'
  'fail|media/planted.cpp|std::unique_lock<std::mutex> g(m);'
  'fail|store/planted.cpp|std::scoped_lock g(a, b);'
  'fail|ingest/planted.cpp|std::condition_variable cv;'
  'fail|ingest/planted.cpp|std::condition_variable_any cv;'
  'fail|shell/planted.cpp|static std::recursive_mutex m;'
  'fail|store/planted.cpp|std::shared_mutex m;'
  'fail|store/planted.cpp|std::shared_lock g(m);'
  'fail|runtime/planted.cpp|auto rx = std::make_shared<std::mutex>();'
  'pass|runtime/planted.cpp|base::Mutex m;'
  'pass|runtime/planted.cpp|base::MutexLock g(m);'
  'pass|runtime/planted.cpp|base::CondVar cv;'
  'pass|runtime/planted.cpp|// unlike std::mutex, base::Mutex is seen by the analysis'
  'pass|runtime/planted.cpp|#include <mutex>'
  'pass|runtime/planted.cpp|std::once_flag once;'
  'pass|base/planted.h|std::mutex m_;'
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r want file line <<<"$c"
  printf '%s\n' "$line" >"$work/src/$file"
  if "$root/scripts/check-locks" "$work/src" >"$work/out" 2>&1; then got=pass; else got=fail; fi
  rm "$work/src/$file"
  if [ "$got" != "$want" ]; then
    echo "FAIL: $file with '$line': expected $want, got $got"; cat "$work/out"; failed=1
  fi
done
exit $failed
