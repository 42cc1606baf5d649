#!/bin/sh
# SPDX-License-Identifier: ISC
# Formats each man page and fails on any groff warning.
# usage: man_check.sh PAGE...
set -eu

failed=0
for page in "$@"; do
	warnings=$(groff -ww -z -man "$page" 2>&1) || failed=1
	if [ -n "$warnings" ]; then
		echo "$page:" >&2
		echo "$warnings" >&2
		failed=1
	fi
done
exit "$failed"
