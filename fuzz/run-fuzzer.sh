#!/bin/sh
# Runs a libFuzzer target for a bounded time on a scratch copy of its corpus, then shows how far it got.
set -u
fuzzer=$1 corpus=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$corpus"/. "$work"/
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/" "$work" >"$work/log" 2>&1
rc=$?
tail -n 25 "$work/log"
[ $rc -eq 0 ] || for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-*; do [ -f "$f" ] && od -c "$f" | head -20; done
exit $rc
