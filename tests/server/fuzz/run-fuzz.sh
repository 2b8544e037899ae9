#!/usr/bin/env bash
# Runs the scanner's fuzzer for a bounded time on the committed seeds. New inputs it finds go
# to a working corpus in the build tree, never into the sources.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=${4:-30}
mkdir -p "$work"
exec "$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict="$seeds/../scanner.dict" -artifact_prefix="$work/" -print_final_stats=1 "$work" "$seeds"
