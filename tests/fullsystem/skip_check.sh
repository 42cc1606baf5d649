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
# case SCRIPT:ARGUMENT:NAME:QEMU, ARGUMENT the board for run.sh.
for case in run.sh:raspi2b:raspi2b:qemu-system-arm \
	"systemd.sh::raspi3b systemd:qemu-system-aarch64" \
	"shipped.sh:raspi2b:raspi2b as shipped:qemu-system-arm" \
	"shipped.sh:raspi3b:raspi3b as shipped:qemu-system-aarch64" \
	"debian.sh:raspi2b:raspi2b as Debian's image:qemu-system-arm" \
	"debian.sh:raspi3b:raspi3b as Debian's image:qemu-system-aarch64"; do
	script=${case%%:*} rest=${case#*:}
	argument=${rest%%:*} rest=${rest#*:}
	name=${rest%%:*} qemu=${rest#*:}
	reason="$qemu is not installed (scripts/install-deps.sh test)"
	for ci in "" true; do
		set -- "$1" "$work/build"
		[ -z "$argument" ] || set -- "$@" "$argument"
		status=0
		CI=$ci PATH=$work/bin /bin/sh "$1/tests/fullsystem/$script" "$@" "$work/cache" \
			>"$work/out" 2>"$work/err" || status=$?
		case $ci in
		true) expected="1::fullsystem $name FAILED: $reason (a skip is a failure under CI)" ;;
		*) expected="77:fullsystem $name SKIPPED: $reason:" ;;
		esac
		actual="$status:$(cat "$work/out"):$(cat "$work/err")"
		if [ "$actual" != "$expected" ]; then
			echo "$script, CI='$ci': '$actual', not '$expected'" >&2
			failed=1
		fi
	done
done
exit "$failed"
