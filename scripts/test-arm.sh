#!/usr/bin/env bash
# test-arm.sh arm64|armhf: one Arm build and its tests under qemu-user. Cross-builds build-arm64/ or
# build-armhf/ (the preset of that name, which unpacks the target's gcrypt development files into it),
# and runs the unit and end-to-end tests there, the end-to-end runs against the native zel-sim of build/
# and compared with its zel-io, both built here if missing. ZEL_ARM_BUILD and ZEL_NATIVE_BUILD name
# other build folders for the two.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1-}
case "$target" in
  arm64 | armhf) ;;
  *)
    echo "usage: scripts/test-arm.sh arm64|armhf" >&2
    exit 2
    ;;
esac
jobs=$(nproc)
arm_build=${ZEL_ARM_BUILD:-build-$target}
native_build=${ZEL_NATIVE_BUILD:-build}

if [ ! -x "$native_build/zel-sim" ] || [ ! -x "$native_build/zel-io" ]; then
  cmake --preset default -B "$native_build" >/dev/null
  cmake --build "$native_build" -j "$jobs" --target zel-sim zel-io
fi
cmake --preset "$target" -B "$arm_build" -DZEL_NATIVE_BUILD="$PWD/$native_build" >/dev/null
cmake --build "$arm_build" -j "$jobs"
# The end-to-end runs follow the unit tests rather than run beside them: an emulated program is slow
# enough without that load. A failed end-to-end test gets one more try, as under Wine, and the failure
# stays in the log above it: an emulated program on 2 busy cores meets timings a native one never does.
status=0
ctest --test-dir "$arm_build" -j "$jobs" --output-on-failure -E '^e2e\.' || status=1
log=$(mktemp "/tmp/zel-io-$target-e2e.XXXXXX")
trap 'rm -f "$log"' EXIT
ctest --test-dir "$arm_build" -j "$jobs" --output-on-failure -R '^e2e\.' --repeat until-pass:2 2>&1 | tee "$log" ||
  status=1
scripts/second-tries "$log"
exit $status
