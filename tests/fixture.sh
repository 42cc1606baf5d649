#!/bin/sh
# SPDX-License-Identifier: ISC
# ctest runs the cases that require a fixture even when its setup skipped
# (exit 77), and they would then fail on what the setup never made. So a
# setup runs through "setup", which keeps its reason, the text after
# "SKIPPED: " in its output (or its last line), in BUILD_DIR/fixtures/NAME;
# and a case that requires it runs through "require", which then skips with
# that reason instead, or fails under CI, where a skip is a failure.
# usage: fixture.sh setup BUILD_DIR NAME COMMAND...
#        fixture.sh require BUILD_DIR NAME... -- COMMAND...
set -eu

[ $# -ge 4 ] || { echo "usage: fixture.sh setup|require BUILD_DIR NAME... [--] COMMAND..." >&2; exit 2; }
mode=$1
marks=$2/fixtures
shift 2
mkdir -p "$marks"
case $mode in
setup)
	name=$1
	shift
	rm -f "$marks/$name"
	out=$marks/$name.out
	# Its output as it comes, and kept for the reason.
	{
		status=0
		"$@" || status=$?
		echo "$status" >"$out.status"
	} | tee "$out"
	status=$(cat "$out.status")
	if [ "$status" -eq 77 ]; then
		reason=$(sed -n 's/.*SKIPPED: //p' "$out" | tail -n 1)
		[ -n "$reason" ] || reason=$(sed '/^[[:space:]]*$/d' "$out" | tail -n 1)
		echo "${reason:-no reason given}" >"$marks/$name"
	fi
	rm -f "$out" "$out.status"
	exit "$status"
	;;
require)
	while [ $# -gt 0 ] && [ "$1" != -- ]; do
		if [ -f "$marks/$1" ]; then
			reason="the $1 fixture was skipped: $(cat "$marks/$1")"
			if [ "${CI:-}" = true ]; then
				echo "FAILED: $reason, and CI allows no skip" >&2
				exit 1
			fi
			echo "SKIPPED: $reason"
			exit 77
		fi
		shift
	done
	[ $# -gt 1 ] || { echo "usage: fixture.sh require BUILD_DIR NAME... -- COMMAND..." >&2; exit 2; }
	shift
	exec "$@"
	;;
*)
	echo "fixture.sh: no mode $mode" >&2
	exit 2
	;;
esac
