#!/usr/bin/env bash
# A missing dependency stops the configure step with the Debian package that brings it:
# the dependency check runs in a scratch project that is told to ignore /usr, where every
# dependency lives, and must fail naming the packages.
#   missing_dependency_test.sh SOURCE_DIR
set -euo pipefail
root=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(dependency_check NONE)
set(ZELVO_BUILD_TESTS ON)
include($root/cmake/ZelvoDependencies.cmake)
CMAKE
rc=0
cmake -S "$work" -B "$work/build" -DCMAKE_IGNORE_PREFIX_PATH=/usr \
  -DCMAKE_SYSTEM_IGNORE_PREFIX_PATH=/usr >"$work/out" 2>&1 || rc=$?
fail=0
[ $rc -ne 0 ] || { echo "configure succeeded without its dependencies"; fail=1; }
for text in "install the Debian package libssl-dev" "install the Debian package libgtest-dev" \
            "apt-get install " "libsqlcipher-dev" "libdlib-dev"; do
  grep -qF -- "$text" "$work/out" || { echo "configure output lacks: $text"; fail=1; }
done
[ $fail -eq 0 ] && echo "a missing dependency names its Debian package" || cat "$work/out"
exit $fail
