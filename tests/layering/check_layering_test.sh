#!/usr/bin/env bash
# The layering check passes on the tree as it is, and fails on each way of reaching a
# component that a component may not use, planted one at a time in a copy of src/.
#   check_layering_test.sh SOURCE_DIR
set -euo pipefail
root=$(cd "$1" && pwd)
check=$root/cmake/check_layering.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fresh() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/cmake"
  cp -r "$root/src" "$work/tree/src"
  cp "$root/cmake/components.txt" "$work/tree/cmake/"
}

failures=0
expect() {  # expect pass|fail NAME EXPECTED_TEXT
  local want=$1 name=$2 text=$3 rc=0
  bash "$check" "$work/tree" >"$work/out" 2>&1 || rc=$?
  if [ "$want" = pass ] && [ $rc -eq 0 ]; then
    echo "ok   $name"
  elif [ "$want" = fail ] && [ $rc -ne 0 ] && grep -qF -- "$text" "$work/out"; then
    echo "ok   $name"
  else
    echo "FAIL $name (exit $rc, wanted $want with '$text'):"
    sed 's/^/     /' "$work/out"
    failures=$((failures + 1))
  fi
}

fresh
expect pass "tree as it is" ""

# name | file to plant into | line | text the check must print
while IFS='|' read -r name file line text; do
  fresh
  mkdir -p "$(dirname "$work/tree/$file")"
  printf '%s\n' "$line" >>"$work/tree/$file"
  expect fail "$name" "$text"
done <<'CASES'
quoted include of the device manager|src/kv5/vask_linux.cpp|#include "devmgr/device_manager.h"|kv5 includes devmgr
angle-bracket include|src/kv5/vask_linux.cpp|#include <engine/services_host.h>|kv5 includes engine
space after the hash|src/ruk/platform_module_ruk.cpp|#  include "storage/storage.h"|ruk includes storage
relative path|src/ruk/platform_module_ruk.cpp|#include "../engine/services_host.h"|ruk includes engine
relative path from a subfolder|src/kv5/sub/part.cpp|#include "../../storage/storage.h"|src/kv5/sub/part.cpp:1: kv5 includes storage
include in a subfolder|src/ruk/inner/part.cpp|#include "devmgr/device_manager.h"|src/ruk/inner/part.cpp:1: ruk includes devmgr
include in a .hpp file|src/kv5/extra.hpp|#include "engine/engine_log.h"|src/kv5/extra.hpp:1: kv5 includes engine
lower component includes a later one|src/sif/sif.h|#include "transport/transport.h"|sif includes transport
module links the engine core|src/kv5/module.cmake|target_link_libraries(zelvo_kv5_module PUBLIC zelvo_engine_core)|src/kv5: links zelvo_engine_core of engine
module links storage|src/ruk/CMakeLists.txt|target_link_libraries(zelvo_ruk_module PUBLIC zelvo_storage)|src/ruk: links zelvo_storage of storage
link target not named zelvo_*|src/ruk/CMakeLists.txt|add_dependencies(zelvo_ruk_module platmod_kv5)|src/ruk: links platmod_kv5 of kv5
folder missing from the table|src/extra/extra.cpp|int extra;|src/extra: not in cmake/components.txt
CASES

# A comment naming a target is no use of it.
fresh
printf '# zelvo_engine_core is not linked here\n' >>"$work/tree/src/kv5/module.cmake"
expect pass "comment naming a target" ""

[ $failures -eq 0 ] && echo "layering check: all cases as expected"
exit $failures
