#!/usr/bin/env bash
# scripts/check-layers against a copy of src/ with one file planted per case,
# holding one include line: what the rule forbids must fail, what it allows
# must pass.
#   check_layers_test.sh SOURCE_DIR
set -euo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$root/src" "$work/src"
mkdir "$work/cmake"
cp "$root/cmake/layers.cmake" "$work/cmake/"

# expected result | folder of the planted file | its include line
cases=(
  'fail|store|#include "app/app_dirs.h"'
  'fail|store|#include "ingest/scanner.h"'
  'fail|store|#include "runtime/pool.h"'
  'fail|media|#include "store/db.h"'
  'fail|store|#include <app/app_state.h>'
  'fail|store|#include "store/../app/app_state.h"'
  'fail|store|#include "../app/app_state.h"'
  'fail|store|  #  include   "app/app_state.h"'
  'fail|ai/tokenizer|#include "ai/engine.h"'
  'fail|update|#include "runtime/pool.h"'
  'fail|app/commands|#include "commands/library.h"'
  'fail|base|#include "base/../store/db.h"'
  'pass|ai|#include "ai/tokenizer/tokenizer.h"'
  'pass|ingest|#include "ai/tokenizer/tokenizer.h"'
  'pass|app/commands|#include "app/app_state.h"'
  'pass|shell|#include "update/update.h"'
  'pass|store|#include <unicode/uchar.h>'
  'pass|store|#include <sqlite3.h>'
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r want folder line <<<"$c"
  file="$work/src/$folder/planted.cpp"
  printf '%s\n' "$line" >"$file"
  if "$root/scripts/check-layers" "$work/src" "$work/cmake/layers.cmake" >"$work/out" 2>&1; then got=pass; else got=fail; fi
  rm "$file"
  if [ "$got" != "$want" ]; then
    echo "FAIL: $folder/planted.cpp with '$line': expected $want, got $got"; cat "$work/out"; failed=1
  fi
done

# A folder outside every layer.
mkdir "$work/src/extra" && echo '#pragma once' >"$work/src/extra/x.h"
if "$root/scripts/check-layers" "$work/src" "$work/cmake/layers.cmake" >/dev/null 2>&1; then
  echo "FAIL: src/extra/x.h is in no layer, yet passed"; failed=1
fi
exit $failed
