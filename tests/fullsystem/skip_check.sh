#!/bin/sh
# SPDX-License-Identifier: ISC
# A full-system case that cannot have its inputs says why and is skipped,
# and under CI fails instead. A PATH without qemu stands for a machine that
# lacks an input.
# usage: skip_check.sh SOURCE_DIR
set -eu

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for tool in mkdir date; do
	ln -s "$(command -v "$tool")" "$work/bin/$tool"
done

failed=0
for ci in "" true; do
	status=0
	CI=$ci PATH=$work/bin /bin/sh "$1/tests/fullsystem/run.sh" "$1" "$work/build" raspi2b \
		"$work/cache" >"$work/out" 2>"$work/err" || status=$?
	case $ci in
	true) expected="1::fullsystem raspi2b FAILED: qemu-system-arm is not installed (scripts/install-deps.sh test) (a skip is a failure under CI)" ;;
	*) expected="77:fullsystem raspi2b SKIPPED: qemu-system-arm is not installed (scripts/install-deps.sh test):" ;;
	esac
	actual="$status:$(cat "$work/out"):$(cat "$work/err")"
	if [ "$actual" != "$expected" ]; then
		echo "CI='$ci': '$actual', not '$expected'" >&2
		failed=1
	fi
done
exit "$failed"
