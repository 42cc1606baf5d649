#!/bin/sh
# SPDX-License-Identifier: ISC
# The genuine wiringPi matrix's record of one run: "clear" starts it; without
# it, prints one line: how many cells passed and failed, and how many were
# skipped and why, e.g. "skipped 6 genuine cases: no npm package".
# usage: summary.sh [clear] WORK_DIR
set -eu

if [ "$1" = clear ]; then
	rm -rf "$2/results"
	mkdir -p "$2/results"
	exit 0
fi
results=$1/results
[ -d "$results" ] || { echo "genuine wiringPi: no cell has run"; exit 0; }

count() {
	grep -l "^$1" "$results"/* 2>/dev/null | wc -l | tr -d ' '
}
passed=$(count passed)
failed=$(count failed)
skipped=$(count skipped)
line="genuine wiringPi: $passed passed, $failed failed"
if [ "$skipped" -gt 0 ]; then
	# One reason per kind: the words before the first colon.
	reasons=$(sed -n 's/^skipped \([^:]*\).*/\1/p' "$results"/* | sort | uniq -c |
		awk '{ n = $1; $1 = ""; sub(/^ /, ""); printf "%s%s (%d)", sep, $0, n; sep = "; " }')
	line="$line; skipped $skipped genuine cases: $reasons"
fi
echo "$line"
for file in "$results"/*; do
	[ -f "$file" ] || continue
	case $(cat "$file") in
	skipped*) echo "  $(basename "$file"): $(sed 's/^skipped //' "$file")" ;;
	failed*) echo "  $(basename "$file"): failed" ;;
	esac
done
