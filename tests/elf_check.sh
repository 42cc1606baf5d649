#!/bin/sh
# SPDX-License-Identifier: ISC
# Checks what the built programs need at run time, that they are hardened as
# Debian builds its packages, and, for a cross build, that they are built for
# the board's processor.
# With the simulated board's library, also that it exports only the GPIO
# calls.
# usage: elf_check.sh READELF host|armhf|arm64 BIN_DIR [LIBRARY]
set -eu

readelf=$1
target=$2
bin=$3
gpiolibrary=${4:-}
failed=0

fail() {
	echo "$1: $2" >&2
	failed=1
}

# The stack protector's guard lives in the dynamic loader on ARM.
case $target in
armhf) loader=ld-linux-armhf.so.3 ;;
arm64) loader=ld-linux-aarch64.so.1 ;;
*) loader= ;;
esac

for program in kelvaro pinlow pinhigh; do
	file=$bin/$program
	dynamic=$("$readelf" -dW "$file")
	for library in $(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
		case $library in
		libc.so.6 | libwiringPi.so) ;;
		"$loader") [ -n "$loader" ] || fail "$program" "needs $library" ;;
		*) fail "$program" "needs $library, beside libwiringPi.so and libc.so.6" ;;
		esac
	done
	for library in libc.so.6 libwiringPi.so; do
		echo "$dynamic" | grep -q "(NEEDED).*\[$library\]" ||
			fail "$program" "does not need $library"
	done
	case $(echo "$dynamic" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p') in
	:* | *: | *::*) fail "$program" "has an empty RUNPATH entry, the current directory" ;;
	esac

	undefined=$("$readelf" --dyn-syms -W "$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
	symbols="wiringPiSetup pinMode digitalWrite"
	if [ "$program" = kelvaro ]; then
		symbols="$symbols digitalRead syscall"
	elif echo "$undefined" | grep -qx digitalRead; then
		fail "$program" "calls digitalRead"
	fi
	for symbol in $symbols; do
		echo "$undefined" | grep -qx "$symbol" ||
			fail "$program" "has no unmangled undefined $symbol"
	done

	# Hardening: PIE, full RELRO, the stack protector and FORTIFY.
	"$readelf" -hW "$file" | grep -Eq 'Type: +DYN' || fail "$program" "is not PIE"
	echo "$dynamic" | grep -q '(FLAGS_1).*PIE' || fail "$program" "is not PIE"
	"$readelf" -lW "$file" | grep -q GNU_RELRO || fail "$program" "has no RELRO"
	echo "$dynamic" | grep -Eq '\((FLAGS|FLAGS_1)\).*(BIND_NOW|NOW)' ||
		fail "$program" "is not linked with -z now"
	# What a loader resolves costs start-up time, so the programs import no
	# more than their work needs: no stdio, no stack guard.
	for symbol in $undefined; do
		case $symbol in
		wiringPiSetup | pinMode | digitalWrite | digitalRead | strtol | write) ;;
		# kelvaro's signal, limit and timer calls go through syscall.
		syscall) [ "$program" = kelvaro ] || fail "$program" "imports $symbol" ;;
		__libc_start_main | __cxa_finalize | __gmon_start__ | _ITM_*) ;;
		abort) ;;
		*) fail "$program" "imports $symbol" ;;
		esac
	done

	case $target in
	armhf)
		"$readelf" -hW "$file" | grep -Eq 'Machine: +ARM$' ||
			fail "$program" "is not an ARM program"
		attributes=$("$readelf" -AW "$file")
		echo "$attributes" | grep -q 'Tag_CPU_arch: v7$' ||
			fail "$program" "is not built for armv7"
		echo "$attributes" | grep -q 'Tag_ABI_VFP_args: VFP registers' ||
			fail "$program" "does not pass floats in VFP registers (hard-float)"
		;;
	arm64)
		"$readelf" -hW "$file" | grep -Eq 'Machine: +AArch64$' ||
			fail "$program" "is not an AArch64 program"
		;;
	esac
done
if [ -n "$gpiolibrary" ]; then
	# The programs keep no array on their stack and call nothing that FORTIFY
	# checks; the library, built with the same flags, shows both at work.
	imported=$("$readelf" --dyn-syms -W "$gpiolibrary" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
	echo "$imported" | grep -qx __stack_chk_fail ||
		fail "$(basename "$gpiolibrary")" "has no stack protector"
	echo "$imported" | grep -qx __snprintf_chk ||
		fail "$(basename "$gpiolibrary")" "is not built with _FORTIFY_SOURCE"
	exported=$("$readelf" --dyn-syms -W "$gpiolibrary" |
		awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { sub(/@.*/, "", $8); print $8 }' |
		sort | tr '\n' ' ')
	[ "$exported" = "digitalRead digitalWrite pinMode wiringPiSetup " ] ||
		fail "$(basename "$gpiolibrary")" "exports '$exported', not only the GPIO calls"
fi
exit "$failed"
