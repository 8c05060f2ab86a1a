#!/usr/bin/env bash
# The Windows build and its tests under Wine: cross-builds build-win/ (the mingw preset), boots a
# fresh Wine prefix with a server that stays up for the whole run, runs the tests, and removes the
# prefix again. The end-to-end runs play against the native zel-sim of build/, built here if missing.
# ZEL_WIN_BUILD and ZEL_NATIVE_BUILD name other build folders for the two.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
win_build=${ZEL_WIN_BUILD:-build-win}
native_build=${ZEL_NATIVE_BUILD:-build}

if [ ! -x "$native_build/zel-sim" ]; then
  cmake --preset default -B "$native_build" >/dev/null
  cmake --build "$native_build" --target zel-sim
fi
cmake --preset mingw -B "$win_build" -DZEL_NATIVE_SIM="$PWD/$native_build/zel-sim" >/dev/null
cmake --build "$win_build" -j "$jobs"

WINEPREFIX=$(mktemp -d /tmp/zel-io-wine.XXXXXX)
export WINEPREFIX
. scripts/wine-env.sh
server_dir=$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
finish() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" "$WINEPREFIX.lock" "$WINEPREFIX.ctest.log"
  # The server's socket folder for this prefix, left in the system's temporary folder.
  for d in /tmp/wine-*/"$server_dir" /tmp/.wine-"$(id -u)"/"$server_dir"; do
    if [ -d "$d" ]; then rm -rf "$d"; rmdir "$(dirname "$d")" 2>/dev/null || true; fi
  done
  return 0
}
trap finish EXIT
# Booted before the tests, so parallel tests never race to create it; no linger: wineserver -k ends it.
# A first boot of a fresh prefix has failed now and then on a busy machine (status 53, nothing said):
# it gets one more try on a clean prefix.
if ! wine_boot ""; then
  echo "test-windows: the Wine prefix did not boot; trying once more" >&2
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" && mkdir -p "$WINEPREFIX"
  wine_boot ""
fi
# Wine itself now and then loses a test program under load (seen on 2 busy cores: a program that
# ends at once with no output, a death test's parent gone after its child started, and the Wine loader
# killed by SIGSEGV as a finished run exited, status -11, which no Windows program can give): a failed
# test gets one more try, and the failure stays in the log above it. The end-to-end run goes alone, after
# the unit tests, so that it meets the least load.
status=0
log="$WINEPREFIX.ctest.log"
ctest --test-dir "$win_build" -j "$jobs" --output-on-failure -E '^e2e\.' --repeat until-pass:2 2>&1 | tee "$log" ||
  status=1
ctest --test-dir "$win_build" --output-on-failure -R '^e2e\.' --repeat until-pass:2 2>&1 | tee -a "$log" ||
  status=1
scripts/second-tries "$log"
exit $status
