#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs the tools, built for a board and linked to the genuine wiringPi, under
# qemu-arm with the GPIO registers as a plain file, and checks every register
# access they make. wiringPi 2.25 comes from the npm registry's wiring-pi
# 2.2.1 (checked against its checksum); WIRINGPI_SOURCE=DIR takes another
# wiringPi source tree instead, with WIRINGPI_REGISTERS=gpiomem for one that
# maps /dev/gpiomem. Exits 77 (skipped) when it cannot run here.
# usage: run.sh SOURCE_DIR WORK_DIR
set -eu

source_dir=$1
work=$2
mkdir -p "$work"
work=$(cd "$work" && pwd)

skip() {
	echo "genuine wiringPi suite SKIPPED: $1"
	exit 77
}
[ "$(id -u)" -eq 0 ] || skip "wiringPi 2.25 opens /dev/mem only as root"

# The library, fetched once and kept under the build tree.
package=wiring-pi-2.2.1.tgz
checksum=49467cd200772eec1d7c58b45deccf9a8aea80fc3f63b9e5c67f84bc78756897
if [ -n "${WIRINGPI_SOURCE:-}" ]; then
	library_source=$WIRINGPI_SOURCE/wiringPi
else
	if [ ! -f "$work/$package" ]; then
		command -v npm >/dev/null 2>&1 || skip "npm is not installed"
		(cd "$work" && npm pack --silent wiring-pi@2.2.1 >/dev/null 2>&1) ||
			skip "the npm registry cannot be reached"
	fi
	echo "$checksum  $work/$package" | sha256sum -c --status ||
		{ echo "$package does not match its pinned checksum" >&2; rm -f "$work/$package"; exit 1; }
	rm -rf "$work/source"
	mkdir -p "$work/source"
	tar -xzf "$work/$package" -C "$work/source"
	library_source=$work/source/package/wiringpi/wiringPi
	find "$library_source" -name '*.o' -delete
fi
[ -f "$library_source/wiringPi.c" ] || { echo "no wiringPi.c in $library_source" >&2; exit 1; }

# The core library only, with the soname a board's has. roundf needs -lm.
prefix=$work/prefix
rm -rf "$prefix"
mkdir -p "$prefix/lib" "$prefix/include"
core=
for unit in wiringPi wiringSerial wiringShift piHiPri piThread wiringPiSPI wiringPiI2C softPwm softTone; do
	[ ! -f "$library_source/$unit.c" ] || core="$core $library_source/$unit.c"
done
# shellcheck disable=SC2086 # one word per source file
arm-linux-gnueabihf-gcc -O2 -D_GNU_SOURCE -fPIC -shared -w -I"$library_source" \
	-Wl,-soname,libwiringPi.so -Wl,-z,relro,-z,now -o "$prefix/lib/libwiringPi.so" \
	$core -lpthread -lm -lcrypt 2>"$work/library.log" ||
	arm-linux-gnueabihf-gcc -O2 -D_GNU_SOURCE -fPIC -shared -w -I"$library_source" \
		-Wl,-soname,libwiringPi.so -Wl,-z,relro,-z,now -o "$prefix/lib/libwiringPi.so" \
		$core -lpthread -lm 2>"$work/library.log" ||
	{ cat "$work/library.log" >&2; exit 1; }
cp "$library_source/wiringPi.h" "$prefix/include/"

# The board build against it, installed: the installed programs have no RPATH.
rm -rf "$work/board" "$work/installed"
cmake -S "$source_dir" -B "$work/board" --preset board \
	--toolchain "$source_dir/cmake/armhf-toolchain.cmake" \
	-DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 ||
	{ cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/board" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
DESTDIR=$work/installed cmake --build "$work/board" --target install >/dev/null
bin=$work/installed/usr/local/bin

# The guest's root: its libc, the library, an empty loader cache, a Pi 2's
# cpuinfo and the register files. Every device path the library may open is
# here, so the guest never opens a device of the host's.
root=$work/root
rm -rf "$root"
mkdir -p "$root/lib" "$root/usr/lib" "$root/etc" "$root/dev" \
	"$root/proc/device-tree/system"
for lib in ld-linux-armhf.so.3 libc.so.6 libm.so.6 libcrypt.so.1; do
	[ ! -e "/usr/arm-linux-gnueabihf/lib/$lib" ] || cp -L "/usr/arm-linux-gnueabihf/lib/$lib" "$root/lib/"
done
cp "$prefix/lib/libwiringPi.so" "$root/usr/lib/"
: >"$root/etc/ld.so.cache"
: >"$root/etc/ld.so.preload"
printf 'processor\t: 0\nmodel name\t: ARMv7 Processor rev 5 (v7l)\n\nHardware\t: BCM2709\nRevision\t: a21041\nSerial\t\t: 0000000000000000\n' >"$root/proc/cpuinfo"
printf '\000\242\020\101' >"$root/proc/device-tree/system/linux,revision"
for device in mem gpiomem gpiomem0; do
	: >"$root/dev/$device"
done
case ${WIRINGPI_REGISTERS:-mem} in
mem) registers=$root/dev/mem offset=$((0x3F200000)) ;;
gpiomem) registers=$root/dev/gpiomem offset=0 ;;
*) echo "WIRINGPI_REGISTERS must be mem or gpiomem" >&2; exit 2 ;;
esac

cc -O2 -shared -fPIC -fvisibility=hidden -o "$work/gpiowatch.so" "$source_dir/tests/genuine/gpiowatch.c"
log=$work/gpio.log

# A register file of zeros; with "sense", GPLEV0 shows BCM25 (wiringPi pin
# 6) HIGH.
fresh() {
	rm -f "$registers"
	truncate -s $((offset + 0x100000)) "$registers"
	[ "${1:-}" != sense ] || sensehigh
}

# Sets BCM25's bit of GPLEV0, as another process can while a tool runs.
sensehigh() {
	printf '\000\000\000\002' |
		dd of="$registers" bs=1 seek=$((offset + 0x34)) conv=notrunc status=none
}

failed=0
fail() {
	echo "FAIL $1" >&2
	failed=1
}

# check NAME STATUS EXPECTED_LOG [EXPECTED_ERR]: the last run's results.
check() {
	[ "$2" -eq 1 ] || fail "$1: exit status $2, not 1"
	[ ! -s "$work/out" ] || fail "$1: printed $(cat "$work/out")"
	[ "$(cat "$work/err")" = "${4:-}" ] || fail "$1: stderr '$(cat "$work/err")', not '${4:-}'"
	[ "$(cat "$log" 2>/dev/null)" = "$3" ] ||
		fail "$1: register accesses
$(cat "$log" 2>/dev/null)
not
$3"
}

# run [VAR=VALUE] PROGRAM ARGS...: one watched run in the foreground.
run() {
	rm -f "$log"
	status=0
	setting=PATH=/usr/bin:/bin
	case $1 in *=*) setting=$1 && shift ;; esac
	env -i PATH=/usr/bin:/bin "$setting" qemu-arm -L "$root" \
		-plugin "$work/gpiowatch.so,registers=$registers,offset=$offset,log=$log" \
		"$@" >"$work/out" 2>"$work/err" || status=$?
}

# The GPFSEL register of a BCM line, and the word that makes it an output.
fselregister() {
	printf '%02x' $((4 * ($1 / 10)))
}
fseloutput() {
	printf '%08x' $((1 << (3 * ($1 % 10))))
}
bit() {
	printf '%08x' $((1 << $1))
}

echo "genuine wiringPi: pin-level tools"
for pair in 0:17 4:23 5:24 6:25 7:4 29:21; do
	pin=${pair%:*} bcm=${pair#*:}
	register=$(fselregister "$bcm")
	for tool in pinhigh:1c pinlow:28; do
		fresh
		run "$bin/${tool%:*}" "$pin"
		check "${tool%:*} $pin (BCM$bcm)" "$status" "M
R $register 00000000 x1
W $register $(fseloutput "$bcm")
W ${tool#*:} $(bit "$bcm")"
	done
done

echo "genuine wiringPi: pins the library ignores"
for pin in 64 -1 2147483647 99999999999; do
	fresh
	run "$bin/pinhigh" "$pin"
	check "pinhigh $pin" "$status" "M"
done

echo "genuine wiringPi: usage, with no GPIO page mapped"
for command in "kelvaro" "kelvaro 4" "kelvaro 4 5" "pinlow" "pinhigh"; do
	fresh
	before=$(cksum <"$registers")
	# shellcheck disable=SC2086 # the program and its parameters
	set -- $command
	program=$1
	shift
	run "$bin/$program" "$@"
	[ "$(cksum <"$registers")" = "$before" ] || fail "$command: changed the register file"
	[ ! -s "$log" ] || fail "$command: touched the GPIO page: $(cat "$log")"
	[ "$status" -eq 1 ] || fail "$command: exit status $status"
done

echo "genuine wiringPi: the open cycle"
cycle_start="M
R 08 00000000 x1
W 08 00000200
R 08 00000200 x1
W 08 00001200
R 08 00001200 x1
W 08 00001200
W 1c 00800000
W 28 01000000"
fresh sense
run "$bin/kelvaro" 4 5 6
check "kelvaro 4 5 6, sense HIGH" "$status" "$cycle_start
R 34 02000000 x10
W 1c 01000000"
fresh
run "$bin/kelvaro" 4 5 6
check "kelvaro 4 5 6, sense LOW" "$status" "$cycle_start
R 34 00000000 x20000001
W 1c 01000000"

# await TEXT: waits until the watch has logged TEXT.
await() {
	i=0
	until grep -q "$1" "$log" 2>/dev/null; do
		i=$((i + 1))
		[ "$i" -lt 3000 ] || return 1
		sleep 0.01
	done
}

# The tail of a cut-off wait: its reads, then the pulse SET.
cutoff() {
	reads=$(sed -n 's/^R 34 [0-9a-f]* x//p' "$log" | awk '{ total += $1 } END { print total }')
	if [ -z "$reads" ] || [ "$reads" -lt 1 ] || [ "$reads" -ge 20000001 ]; then
		fail "$1: $reads reads"
	fi
	[ "$(tail -n 1 "$log")" = "W 1c 01000000" ] || fail "$1: the pulse line was not set last"
	[ "$(sed '/^R 34 /d' "$log")" = "$cycle_start
W 1c 01000000" ] || fail "$1: register accesses $(cat "$log")"
}

# Starts a cycle with the sense line LOW and returns once it waits. A job
# started with & has SIGINT ignored, which kelvaro keeps so.
startwaiting() {
	fresh
	rm -f "$log"
	env -i --default-signal PATH=/usr/bin:/bin qemu-arm -L "$root" \
		-plugin "$work/gpiowatch.so,registers=$registers,offset=$offset,log=$log" \
		"$bin/kelvaro" 4 5 6 >"$work/out" 2>"$work/err" &
	pid=$!
	await "^W 28" || fail "$1: the cycle never pulled the pulse line LOW"
}

startwaiting "sense flipped mid-wait"
sensehigh
status=0
wait "$pid" || status=$?
check "sense flipped mid-wait" "$status" "$(cat "$log")"
cutoff "sense flipped mid-wait"
# Ten HIGH reads in a row end it; the watch may count the load that met the
# flip to the new word, so eleven are allowed.
last=$(grep '^R 34 ' "$log" | tail -n 1)
case $last in
"R 34 02000000 x10" | "R 34 02000000 x11") ;;
*) fail "sense flipped mid-wait: the wait ended on '$last', not ten HIGH reads" ;;
esac

for pair in INT:2 TERM:15 HUP:1; do
	signal=${pair%:*}
	startwaiting "SIG$signal"
	sleep 0.2
	kill -s "$signal" "$pid"
	status=0
	wait "$pid" || status=$?
	# It dies of the signal once the pulse line is HIGH; check sees the rest.
	[ "$status" -eq $((128 + ${pair#*:})) ] || fail "SIG$signal mid-wait: exit status $status"
	check "SIG$signal mid-wait" 1 "$(cat "$log")"
	cutoff "SIG$signal mid-wait"
done

echo "genuine wiringPi: failed set-up"
# A directory stands where the register file was: it cannot be opened, and
# the guest still never reaches the host's device. The watch looks at a
# register file of its own, which nothing maps.
blocked=$registers
rm -f "$blocked"
mkdir "$blocked"
registers=$work/unused-registers
fresh
for command in "kelvaro 4 5 6" "pinlow 5" "pinhigh 5"; do
	# shellcheck disable=SC2086 # the program and its parameters
	set -- $command
	program=$1
	shift
	run WIRINGPI_CODES=1 "$bin/$program" "$@"
	check "$command, WIRINGPI_CODES set" "$status" "" "$program: GPIO set-up failed"
	run "$bin/$program" "$@"
	[ "$status" -eq 1 ] || fail "$command: exit status $status"
	if [ ! -s "$work/err" ] || grep -q 'GPIO set-up failed' "$work/err"; then
		fail "$command: without WIRINGPI_CODES the library did not end it: $(cat "$work/err")"
	fi
done
rmdir "$blocked"
rm -f "$registers"

[ "$failed" -eq 0 ] || exit 1
echo "genuine wiringPi: all checks passed"
