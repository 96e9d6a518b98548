#!/usr/bin/env bash
# Checks every component against the table of what it may use (cmake/components.txt):
# each include of a source or header anywhere under src/<c>/ (quotes or angle brackets,
# spaces around '#', paths relative to the file), and each target of another component
# that the build files of src/<c>/ name, whatever the target is called.
#   check_layering.sh SOURCE_DIR
set -euo pipefail
root=$(cd "$1" && pwd)
src=$root/src
table=$root/cmake/components.txt

declare -A allowed owner
order=()
while IFS= read -r line; do
  line=${line%%#*}
  [[ $line =~ ^([a-z_0-9]+):(.*)$ ]] || continue
  c=${BASH_REMATCH[1]}
  order+=("$c")
  allowed[$c]=" $c $(echo ${BASH_REMATCH[2]}) "
done <"$table"

bad=0
fail() {
  echo "$1"
  bad=1
}

# Every folder under src/ is a component of the table, and every dependency in the table is one.
for d in "$src"/*/; do
  d=$(basename "$d")
  [ -n "${allowed[$d]+x}" ] || fail "src/$d: not in cmake/components.txt"
done
for c in "${order[@]}"; do
  for dep in ${allowed[$c]}; do
    [ -n "${allowed[$dep]+x}" ] || fail "cmake/components.txt: $c uses $dep, which is no component"
  done
done

build_files() { find "$src/$1" -type f \( -name CMakeLists.txt -o -name '*.cmake' \) | sort; }

# Which component defines each target (libraries, executables, platform modules).
for c in "${order[@]}"; do
  [ -d "$src/$c" ] || continue
  while read -r t; do
    [ -n "$t" ] && owner[$t]=$c
  done < <(build_files "$c" | xargs -r sed 's/#.*//' |
           grep -oE '(add_library|add_executable|zelvo_add_platform_module)\s*\(\s*[A-Za-z0-9_.+-]+' |
           sed -E 's/.*\(\s*//')
done

for c in "${order[@]}"; do
  [ -d "$src/$c" ] || continue
  # Includes: the first folder of the path names the component; a relative path is
  # resolved against the including file first.
  while IFS= read -r -d '' file; do
    rel=${file#"$root"/}
    n=0
    while IFS= read -r text; do
      n=$((n + 1))
      [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*[\<\"]([^\>\"]+)[\>\"] ]] || continue
      path=${BASH_REMATCH[1]}
      dep=""
      if [[ $path == ./* || $path == ../* ]]; then
        resolved=$(realpath -m "$(dirname "$file")/$path")
        case $resolved in
          "$src"/*) dep=${resolved#"$src"/}; dep=${dep%%/*} ;;
          *) fail "$rel:$n: $c includes $path, outside src/" ; continue ;;
        esac
      else
        path=${path#src/}
        [[ $path == */* ]] && dep=${path%%/*}
      fi
      [ -n "$dep" ] && [ -n "${allowed[$dep]+x}" ] || continue
      [[ ${allowed[$c]} == *" $dep "* ]] || fail "$rel:$n: $c includes $dep, which it may not use"
    done <"$file"
  done < <(find "$src/$c" -type f ! -name CMakeLists.txt ! -name '*.cmake' -print0 | sort -z)

  # Targets named in the component's build files.
  for t in $(build_files "$c" | xargs -r sed 's/#.*//' | grep -oE '[A-Za-z0-9_.+-]+' | sort -u); do
    dep=${owner[$t]:-}
    [ -n "$dep" ] || continue
    [[ ${allowed[$c]} == *" $dep "* ]] || fail "src/$c: links $t of $dep, which it may not use"
  done
done

[ $bad -eq 0 ] && echo "every component uses only the components cmake/components.txt allows it"
exit $bad
