#!/usr/bin/env bash
# Checks that components only depend on components listed before them in the top-level
# CMakeLists.txt: no source of src/<c>/ includes a header of a later component, and no
# build file of src/<c>/ links a target that a later component defines.
#   check_layering.sh SOURCE_DIR "comp1;comp2;..."
set -euo pipefail
src=$1/src
IFS=';' read -r -a order <<<"$2"

declare -A rank owner
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

# Which component defines each target.
for c in "${order[@]}"; do
  [ -d "$src/$c" ] || continue
  while read -r t; do
    [ -n "$t" ] && owner[$t]=$c
  done < <(cat "$src/$c"/CMakeLists.txt "$src/$c"/*.cmake 2>/dev/null |
           grep -oE '(add_library|add_executable|zelvo_add_platform_module)\(\s*[A-Za-z0-9_]+' |
           sed -E 's/.*\(\s*//')
done

bad=0
for c in "${order[@]}"; do
  [ -d "$src/$c" ] || continue
  r=${rank[$c]}
  # Headers of other components, by their folder prefix.
  while IFS=: read -r file line dep; do
    if [ -n "${rank[$dep]+x}" ] && [ "${rank[$dep]}" -gt "$r" ]; then
      echo "$file:$line: $c includes $dep, which is listed after it"
      bad=1
    fi
  done < <(grep -nHoE '^#include "[a-z_0-9]+/' "$src/$c"/*.h "$src/$c"/*.cpp 2>/dev/null |
           sed -E 's/#include "([a-z_0-9]+)\//\1/')
  # Targets named in the component's build files.
  for t in $(cat "$src/$c"/CMakeLists.txt "$src/$c"/*.cmake 2>/dev/null |
             grep -oE '\bzelvo_[A-Za-z0-9_]+' | sort -u); do
    dep=${owner[$t]:-}
    if [ -n "$dep" ] && [ "${rank[$dep]}" -gt "$r" ]; then
      echo "src/$c: links $t of $dep, which is listed after it"
      bad=1
    fi
  done
done
[ $bad -eq 0 ] && echo "components depend only on components listed before them"
exit $bad
