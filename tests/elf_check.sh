#!/bin/sh
# SPDX-License-Identifier: ISC
# Checks what the built programs need at run time, and, for an armhf build,
# that they are armv7 hard-float.
# usage: elf_check.sh READELF host|armhf BIN_DIR
set -eu

readelf=$1
target=$2
bin=$3
failed=0

fail() {
	echo "$1: $2" >&2
	failed=1
}

for program in kelvaro pinlow pinhigh; do
	file=$bin/$program
	needed=$("$readelf" -dW "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
	[ "$needed" = "libc.so.6 libwiringPi.so " ] ||
		fail "$program" "needs '$needed', not only libwiringPi.so and libc.so.6"

	undefined=$("$readelf" --dyn-syms -W "$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
	symbols="wiringPiSetup pinMode digitalWrite"
	if [ "$program" = kelvaro ]; then
		symbols="$symbols digitalRead"
	elif echo "$undefined" | grep -qx digitalRead; then
		fail "$program" "calls digitalRead"
	fi
	for symbol in $symbols; do
		echo "$undefined" | grep -qx "$symbol" ||
			fail "$program" "has no unmangled undefined $symbol"
	done

	if [ "$target" = armhf ]; then
		"$readelf" -hW "$file" | grep -Eq 'Machine: +ARM$' ||
			fail "$program" "is not an ARM program"
		attributes=$("$readelf" -AW "$file")
		echo "$attributes" | grep -q 'Tag_CPU_arch: v7$' ||
			fail "$program" "is not built for armv7"
		echo "$attributes" | grep -q 'Tag_ABI_VFP_args: VFP registers' ||
			fail "$program" "does not pass floats in VFP registers (hard-float)"
	fi
done
exit "$failed"
