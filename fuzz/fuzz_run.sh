#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs a fuzzer for a bounded time from its committed seeds. New inputs go to
# a scratch corpus, so the committed one stays as it is.
# usage: fuzz_run.sh FUZZER SEED_DIR SECONDS
set -eu

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$1" -max_total_time="$3" -timeout=5 -rss_limit_mb=512 -malloc_limit_mb=64 \
	-print_final_stats=1 "$work" "$2"
