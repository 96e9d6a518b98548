#!/usr/bin/env bash
# Installs the build into a temporary prefix and starts the installed engine: it must find
# its module directory, database and certificate pair beside itself and serve its local
# endpoint, which zelvo_client reaches.
#   install_test.sh BUILD_DIR ZELVO_CLIENT
set -euo pipefail
build=$1
client=$2
prefix=$(mktemp -d)
engine_pid=
cleanup() {
  if [ -n "$engine_pid" ]; then kill "$engine_pid" 2>/dev/null || true; wait "$engine_pid" 2>/dev/null || true; fi
  rm -rf "$prefix"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
root=$prefix/share/zelvo_engine
for path in zelvo_engine zelvo_client platform_modules db ssl/cert.pem ssl/key.pem model lib/libzelvo_firmware_upgrade.so; do
  [ -e "$root/$path" ] || { echo "installed tree lacks $path"; exit 1; }
done
# Installed modules are byte-identical to the signed ones in the build tree.
for m in "$build"/bin/platform_modules/libplatmod*.so; do
  [ -e "$m" ] || continue
  cmp -s "$m" "$root/platform_modules/$(basename "$m")" || { echo "$(basename "$m") changed on install"; exit 1; }
done
[ "$(stat -c %a "$root/ssl/key.pem")" = 600 ] || { echo "installed key is not 0600"; exit 1; }

cd "$prefix"
"$root/zelvo_engine" --no-log &
engine_pid=$!
# The engine answers a device-list request once its endpoint is up; the installed client
# is the one that asks.
client=$root/zelvo_client
for _ in $(seq 1 100); do
  if "$client" --timeout-ms 500 list >/dev/null 2>&1; then
    echo "installed engine serves its endpoint"
    exit 0
  fi
  kill -0 "$engine_pid" 2>/dev/null || { echo "installed engine exited"; exit 1; }
  sleep 0.1
done
echo "installed engine did not answer"
exit 1
