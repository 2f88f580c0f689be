#!/usr/bin/env bash
# Runs every fuzz target in BUILD_DIR/fuzz for SECONDS each, on the kept
# corpus of that target; a crash or sanitizer report fails the run. The input
# that failed is kept beside the corpus (crash-*, leak-*, timeout-*, oom-*),
# so that the next run starts with it until the fault is fixed.
set -euo pipefail
build=${1:?build directory}
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
status=0
found=0
for bin in "$build"/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  found=1
  name=$(basename "$bin")
  corpus="$here/corpus/${name%_fuzz}"
  mkdir -p "$corpus"
  work=$(mktemp -d)
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$corpus/" "$work" "$corpus" >"$work/log" 2>&1; then
    tail -n 40 "$work/log"
    status=1
  else
    tail -n 1 "$work/log"
  fi
  rm -rf "$work"
done
if [ "$found" -eq 0 ]; then
  echo "fuzz: no targets in $build/fuzz" >&2
  exit 1
fi
exit $status
