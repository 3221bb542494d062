#!/usr/bin/env bash
# run_fuzz.sh <target> <seed folder>: fuzzes for a bounded time from the committed seeds, writing
# new inputs to a scratch folder. Fails on a crash, a leak, a sanitizer report or a time-out.
set -euo pipefail
target=$(realpath "$1")
seeds=$(realpath -m "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$seeds"
cd "$scratch"
exec "$target" -max_total_time="${VYR_FUZZ_SECONDS:-20}" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 "$scratch" "$seeds"
