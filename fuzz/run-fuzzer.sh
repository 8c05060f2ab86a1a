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
if [ $rc -ne 0 ]; then
  # Kept beside the fuzzer, where the build folder outlives this scratch copy, so a finding can be replayed.
  keep=$(dirname "$fuzzer")/findings
  mkdir -p "$keep"
  for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-*; do
    [ -f "$f" ] || continue
    cp "$f" "$keep"/
    echo "kept $keep/$(basename "$f")"
    od -c "$f" | head -20
  done
fi
exit $rc
