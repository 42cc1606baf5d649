#!/bin/sh
# SPDX-License-Identifier: ISC
# One cell of the genuine wiringPi matrix: the tools, built for a board
# against one genuine libwiringPi.so, run under qemu-user on one board's view
# of the system, through one device, and every register access they make is
# checked with a QEMU plugin of ours (gpiowatch.c), the registers being a
# plain file.
#   VERSION  2.25, 2.44, 2.50, 3.1 or 3.14 (see library.sh), or "source" for
#            the tree in WIRINGPI_SOURCE
#   DEVICE   mem: as root, through /dev/mem (a Pi 5 falls back to
#            /dev/gpiomem0); gpiomem: as a user who is not root, in the group
#            of /dev/gpiomem (/dev/gpiomem0 on a Pi 5), who cannot open
#            /dev/mem
#   BOARD    pi2, pi3 (a 4.8+ kernel), pi4, pi4dt (a 64-bit 6.x kernel: no
#            Hardware or Revision line, only the device tree), pi5
# The library is built once into LIBRARY_CACHE (default WORK_DIR/cache), which
# the booted boards' cases share; the board build against it is made once
# per work directory. Exits 77 (skipped), saying why, when the cell cannot
# run here.
# usage: cell.sh SOURCE_DIR WORK_DIR armhf|arm64 VERSION DEVICE BOARD [LIBRARY_CACHE]
set -u

[ $# -eq 6 ] || [ $# -eq 7 ] ||
	{ echo "usage: cell.sh SOURCE_DIR WORK_DIR armhf|arm64 VERSION DEVICE BOARD [LIBRARY_CACHE]" >&2; exit 2; }
source_dir=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
isa=$3
version=$4
device=$5
board=$6
library_cache=${7:-$work/cache}
cell="$version $device $board ($isa)"

# The run's record of this cell, for the summary.
record() {
	[ ! -d "$work/results" ] || echo "$1" >"$work/results/genuine_${release:-$version}_${device}_$board"
}
# In CI every cell must run.
skip() {
	if [ "${CI:-}" = true ]; then
		record "failed"
		echo "genuine wiringPi $cell FAILED: skipped, which CI does not allow: $1" >&2
		exit 1
	fi
	record "skipped $1"
	echo "genuine wiringPi $cell SKIPPED: $1"
	exit 77
}
die() {
	record failed
	echo "genuine wiringPi $cell: $1" >&2
	exit 1
}

case $isa in
armhf) triplet=arm-linux-gnueabihf loader=ld-linux-armhf.so.3 qemu=qemu-arm ;;
arm64) triplet=aarch64-linux-gnu loader=ld-linux-aarch64.so.1 qemu=qemu-aarch64 ;;
*) die "no ISA $isa" ;;
esac
command -v "$qemu" >/dev/null 2>&1 || skip "$qemu is not installed"
command -v cc >/dev/null 2>&1 || skip "no host C compiler for the register watch"

# What the cell must show: the tools at work (works), the library's own
# refusal of a user who is not root (root), or the library stopping in
# set-up (nosetup). "source" is named by its VERSION file.
if [ "$version" = source ]; then
	[ -n "${WIRINGPI_SOURCE:-}" ] || die "version source needs WIRINGPI_SOURCE"
	release=$(tr -d ' \n' <"$WIRINGPI_SOURCE/VERSION") || die "no VERSION file in $WIRINGPI_SOURCE"
else
	unset WIRINGPI_SOURCE
	release=$version
fi
major=${release%%.*}
minor=${release#*.}
minor=${minor%%.*}
case $major.$minor in
*[!0-9.]* | .* | *.) die "cannot read the version $release" ;;
esac
outcome=works
case $device in
mem | gpiomem) ;;
*) die "no device $device" ;;
esac
case $board in
pi2 | pi3 | pi4 | pi4dt | pi5) ;;
*) die "no board $board" ;;
esac
# Before 2.36 only root may set the library up; before 3.1 a kernel with no
# Hardware line stops it.
if [ "$device" = gpiomem ] && [ "$major" -eq 2 ] && [ "$minor" -lt 36 ]; then
	outcome=root
elif [ "$board" = pi4dt ] && [ "$major" -lt 3 ]; then
	outcome=nosetup
fi

# The registers: BCM283x (GPFSEL, GPSET, GPCLR, GPLEV) in a 4 KiB page, or
# the Pi 5's RP1 (per pin STATUS and CTRL words, RIO, PADS) in 0x30000 bytes.
layout=bcm
size=4096
case $board in
pi2 | pi3) at=3f200000 ;;
pi4 | pi4dt) at=fe200000 ;;
pi5) at=0 layout=rp1 size=$((0x30000)) ;;
esac
[ "$device" = mem ] || at=any

uid=$(id -u)
if [ "$device" = mem ] && [ "$uid" -ne 0 ]; then
	skip "not root: the /dev/mem cells need root"
fi

# The library and the board build against it, once per work directory.
name=$release
[ "$version" != source ] || name=source-$release
exec 8>>"$work/$name.lock"
flock 8
# A source that could not be had is tried once in a run, not once per cell.
if [ -d "$work/results" ]; then
	mkdir -p "$work/results/.library"
	WIRINGPI_RUN_DIR=$work/results/.library
	export WIRINGPI_RUN_DIR
fi
status=0
sh "$source_dir/tests/genuine/library.sh" "$version" "$isa" "$library_cache" \
	>"$work/$name.prefix" 2>"$work/$name.library.log" || status=$?
cat "$work/$name.library.log" >&2
[ "$status" -ne 77 ] || skip "$(tail -n 1 "$work/$name.library.log")"
[ "$status" -eq 0 ] || die "the library did not build"
prefix=$(tail -n 1 "$work/$name.prefix")
installed=$work/$name-$isa/installed
mkdir -p "$work/$name-$isa"
# A changed tree is built under a new prefix.
if [ "$(cat "$work/$name-$isa/prefix" 2>/dev/null)" != "$prefix" ]; then
	rm -rf "$work/$name-$isa/board" "$installed.stamp"
	echo "$prefix" >"$work/$name-$isa/prefix"
fi
if [ ! -f "$work/$name-$isa/board/CMakeCache.txt" ]; then
	# libcrypt.so.1 lies beside the library, not in the sysroot.
	cmake -S "$source_dir" -B "$work/$name-$isa/board" --preset board \
		--toolchain "$source_dir/cmake/$isa-toolchain.cmake" \
		-DCMAKE_PREFIX_PATH="$prefix" \
		-DCMAKE_EXE_LINKER_FLAGS="-Wl,-rpath-link,$prefix/lib" \
		>"$work/$name-$isa/configure.log" 2>&1 ||
		{ cat "$work/$name-$isa/configure.log" >&2; rm -rf "$work/$name-$isa/board"; die "the board build did not configure"; }
fi
# Built each time, as the tools may have changed; the installed programs
# carry no RPATH, as on a board.
cmake --build "$work/$name-$isa/board" >"$work/$name-$isa/build.log" 2>&1 ||
	{ cat "$work/$name-$isa/build.log" >&2; die "the board build failed"; }
if [ ! -f "$installed.stamp" ] ||
	[ -n "$(find "$work/$name-$isa/board/bin" -newer "$installed.stamp")" ]; then
	rm -rf "$installed" "$installed.stamp"
	DESTDIR=$installed cmake --build "$work/$name-$isa/board" --target install \
		>>"$work/$name-$isa/build.log" 2>&1 ||
		{ cat "$work/$name-$isa/build.log" >&2; die "the board build did not install"; }
	touch "$installed.stamp"
fi
plugin=$work/gpiowatch.so
if [ -z "$(find "$plugin" -newer "$source_dir/tests/genuine/gpiowatch.c" 2>/dev/null)" ]; then
	cc -O2 -shared -fPIC -fvisibility=hidden -o "$plugin.$$" "$source_dir/tests/genuine/gpiowatch.c" ||
		die "the register watch did not build"
	mv "$plugin.$$" "$plugin"
fi
exec 8>&-

# The cell's own files, where a user who is not root can reach them.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/genuine.XXXXXX") || die "no temporary directory"
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' HUP INT TERM
chmod 0755 "$tmp"
root=$tmp/root
runs=$tmp/runs
mkdir -p "$root/lib" "$root/usr/lib" "$root/usr/bin" "$root/etc" "$root/dev" \
	"$root/proc/device-tree/system" "$root/sys/bus/pci/devices" "$runs"
cp "$plugin" "$tmp/gpiowatch.so"
plugin=$tmp/gpiowatch.so
for lib in "$loader" libc.so.6 libm.so.6; do
	cp -L "/usr/$triplet/lib/$lib" "$root/lib/" || die "no $lib for $triplet"
done
cp "$prefix"/lib/* "$root/usr/lib/"
cp "$installed"/usr/local/bin/* "$root/usr/bin/"
bin=$root/usr/bin
: >"$root/etc/ld.so.cache"
: >"$root/etc/ld.so.preload"

# bytes WORD SHIFT...: the bytes of a hexadecimal word, in the order given.
bytes() {
	word=$((0x$1))
	shift
	for n in "$@"; do
		printf '%b' "\\0$(printf %03o $((word >> n & 255)))"
	done
}

# The board's view: /proc/cpuinfo as its kernel prints it and the device
# tree's revision. Every path the library reads is here, so that the guest
# never reads the host's.
if [ "$isa" = armhf ]; then
	processor='processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nBogoMIPS\t: 38.40\nFeatures\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm crc32\nCPU implementer\t: 0x41\nCPU architecture: 7\nCPU variant\t: 0x0\nCPU part\t: 0xd03\nCPU revision\t: 4\n\n'
else
	processor='processor\t: 0\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd evtstrm crc32 cpuid\nCPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd08\nCPU revision\t: 3\n\n'
fi
case $board in
pi2) lines='Hardware\t: BCM2709\nRevision\t: a21041\n' revision=a21041 model="Raspberry Pi 2 Model B Rev 1.1" ;;
pi3) lines='Hardware\t: BCM2835\nRevision\t: a02082\n' revision=a02082 model="Raspberry Pi 3 Model B Rev 1.2" ;;
pi4) lines='Hardware\t: BCM2835\nRevision\t: c03111\n' revision=c03111 model="Raspberry Pi 4 Model B Rev 1.1" ;;
pi4dt) lines="" revision=c03111 model="Raspberry Pi 4 Model B Rev 1.1" ;;
pi5) lines='Revision\t: d04170\n' revision=d04170 model="Raspberry Pi 5 Model B Rev 1.0" ;;
esac
# shellcheck disable=SC2059 # the lines are formats
printf "$processor${lines}Serial\t\t: 100000000a1b2c3d\nModel\t\t: $model\n" >"$root/proc/cpuinfo"
if [ "$board" != pi2 ]; then
	bytes "$revision" 24 16 8 0 >"$root/proc/device-tree/system/linux,revision"
	printf '%s\000' "$model" >"$root/proc/device-tree/model"
fi

# The devices. As root, the library maps /dev/mem (a Pi 5's /dev/gpiomem0);
# a user who is not root runs in the group that owns /dev/gpiomem and cannot
# open /dev/mem.
for path in mem gpiomem gpiomem0; do
	: >"$root/dev/$path"
	chmod 0600 "$root/dev/$path"
done
case $device.$layout in
mem.bcm) registers=$root/dev/mem ;;
*.rp1) registers=$root/dev/gpiomem0 ;;
gpiomem.bcm) registers=$root/dev/gpiomem ;;
esac
runner=
if [ "$device" = gpiomem ]; then
	if [ "$uid" -eq 0 ]; then
		# nobody, with a group of its own for the device.
		user=65534 group=65533
		runner="setpriv --reuid=$user --regid=$user --groups=$group"
		chown "$user:$user" "$runs"
	else
		user=$uid group=$(id -g)
	fi
	chown "0:$group" "$registers" 2>/dev/null || chgrp "$group" "$registers"
	chmod 0660 "$registers"
	[ "$uid" -eq 0 ] || chmod 0000 "$root/dev/mem"
fi

# probe FILE: whether the cell's user can open FILE for reading and writing.
probe() {
	# shellcheck disable=SC2086,SC2016 # the runner's words; the inner shell's $1
	$runner sh -c 'exec 3<>"$1"' - "$1" 2>/dev/null
}
if [ "$device" = gpiomem ]; then
	! probe "$root/dev/mem" || die "the user can open /dev/mem"
	probe "$registers" || die "the user cannot open ${registers#"$root"}"
fi

log=$runs/gpio.log
out=$tmp/out
err=$tmp/err
failed=0
fail() {
	echo "FAIL $cell: $1" >&2
	failed=1
}

# A register file of zeros, large enough for the block at any offset.
fresh() {
	rm -rf "$registers"
	truncate -s $((0x400000)) "$registers"
	[ "$at" = any ] || truncate -s $((0x$at + 0x400000)) "$registers"
	if [ "$device" = gpiomem ]; then
		chown "0:$group" "$registers" 2>/dev/null || chgrp "$group" "$registers"
		chmod 0660 "$registers"
	else
		chmod 0600 "$registers"
	fi
}

# untouched: whether the register file, sparse when fresh, is still all
# holes: a store anywhere in it gives it a block.
untouched() {
	[ "$(stat -c %b "$registers")" -eq 0 ]
}

# The sense line's register, its HIGH and LOW words, and the pin calls.
if [ "$layout" = bcm ]; then
	sensereg=34 sensehigh=02000000 senselow=00000000 pulseset="W 1c 01000000"
else
	sensereg=c8 sensehigh=00800000 senselow=00400000 pulseset="W 12000 01000000"
fi
# poke AT WORD: writes WORD (hexadecimal) to the sense register of the block
# at AT, as another process can while a tool runs.
poke() {
	bytes "$2" 0 8 16 24 |
		dd of="$registers" bs=1 seek=$((0x$1 + 0x$sensereg)) conv=notrunc status=none
}
# peek AT: the sense register's word.
peek() {
	od -An -tx4 -j $((0x$1 + 0x$sensereg)) -N4 "$registers" | tr -d ' \n'
}

# mapped: the log's block offset, once it is mapped.
mapped() {
	sed -n '1s/^M \([0-9a-f]*\)$/\1/p' "$log" 2>/dev/null
}

# The log as checked: with any offset, the offset is checked page-aligned
# and then read as "any".
actual() {
	if [ "$at" = any ]; then
		sed '1s/^M [0-9a-f]*000$/M any/; 1s/^M 0$/M any/' "$log" 2>/dev/null
	else
		cat "$log" 2>/dev/null
	fi
}

# check NAME STATUS EXPECTED_LOG [EXPECTED_ERR]: the last run's results.
check() {
	[ "$2" -eq 1 ] || fail "$1: exit status $2, not 1"
	[ ! -s "$out" ] || fail "$1: printed $(cat "$out")"
	[ "$(cat "$err")" = "${4:-}" ] || fail "$1: stderr '$(cat "$err")', not '${4:-}'"
	[ "$(actual)" = "$3" ] ||
		fail "$1: register accesses
$(actual)
not
$3"
}

# run [VAR=VALUE] PROGRAM ARGS...: one watched run in the foreground, with
# SCRIPT (if set) scripting the sense register.
run() {
	rm -f "$log"
	status=0
	setting=PATH=/usr/bin:/bin
	case $1 in *=*) setting=$1 && shift ;; esac
	# shellcheck disable=SC2086 # the runner's words
	# The outer shell keeps the report of a death by a signal off the screen.
	( (cd "$runs" && exec env -i --default-signal PATH=/usr/bin:/bin "$setting" $runner "$qemu" -L "$root" \
		-plugin "$plugin,registers=$registers$where,size=$size,log=$log${SCRIPT:+,script=$SCRIPT}" \
		"$@") >"$out" 2>"$err") 2>/dev/null || status=$?
}
where=
[ "$at" = any ] || where=,at=0x$at
# qemu-user writes a guest's core file where it runs.
# shellcheck disable=SC3045 # dash has ulimit -c
ulimit -c 0

# The words of the pin calls, by BCM line.
hex() {
	printf '%02x' "$1"
}
bit() {
	printf '%08x' $((1 << $1))
}
fselregister() {
	printf '%02x' $((4 * ($1 / 10)))
}
fseloutput() {
	printf '%08x' $((1 << (3 * ($1 % 10))))
}
# The accesses of pinMode(OUTPUT) and digitalWrite on BCM line $1 of a fresh
# block: $2 is HIGH or LOW.
pincalls() {
	if [ "$layout" = bcm ]; then
		register=$(fselregister "$1")
		echo "R $register 00000000 x1"
		echo "W $register $(fseloutput "$1")"
		[ "$2" = HIGH ] && echo "W 1c $(bit "$1")" || echo "W 28 $(bit "$1")"
	else
		# The pads keep their reset pulls: up on BCM0 to BCM8, down above.
		[ "$1" -le 8 ] && pads=0000007b || pads=00000077
		echo "W $(hex $((0x20004 + 4 * $1))) $pads"
		echo "W $(hex $((8 * $1 + 4))) 00000085"
		echo "W 12004 $(bit "$1")"
		[ "$2" = HIGH ] && echo "W 12000 $(bit "$1")" || echo "W 13000 $(bit "$1")"
	fi
}

usagechecks() {
	echo "genuine wiringPi $cell: usage, with no GPIO block mapped"
	kelvarousage="Velmarch version 0.0.1
Error 0010
Not enough parameter"
	pinusage="Error 0010
Not enough parameter
there should be at least 1 parameters"
	for command in "kelvaro" "kelvaro 4" "kelvaro 4 5" "pinlow" "pinhigh"; do
		fresh
		# shellcheck disable=SC2086 # the program and its parameters
		set -- $command
		program=$1
		shift
		run "$bin/$program" "$@"
		untouched || fail "$command: wrote to the register file"
		[ ! -s "$log" ] || fail "$command: touched the GPIO block: $(cat "$log")"
		[ "$status" -eq 1 ] || fail "$command: exit status $status"
		[ ! -s "$err" ] || fail "$command: stderr $(cat "$err")"
		[ "$program" = kelvaro ] && expected=$kelvarousage || expected=$pinusage
		[ "$(cat "$out")" = "$expected" ] || fail "$command: printed $(cat "$out")"
	done
}

# refused STDERR: every working command line ends in the library's own
# message, exactly STDERR, with no register touched, with and without
# WIRINGPI_CODES.
refused() {
	for command in "kelvaro 4 5 6" "pinlow 5" "pinhigh 5"; do
		for setting in PATH=/usr/bin:/bin WIRINGPI_CODES=1; do
			fresh
			# shellcheck disable=SC2086 # the program and its parameters
			set -- $command
			program=$1
			shift
			run "$setting" "$bin/$program" "$@"
			what="$command ($setting)"
			[ "$status" -eq 1 ] || fail "$what: exit status $status"
			[ ! -s "$out" ] || fail "$what: printed $(cat "$out")"
			[ ! -s "$log" ] || fail "$what: touched the GPIO block: $(cat "$log")"
			untouched || fail "$what: wrote to the register file"
			[ "$(cat "$err")" = "$expectederr" ] || fail "$what: stderr
$(cat "$err")
not
$expectederr"
		done
	done
}

# The words an open cycle, kelvaro 4 5 6, writes before its wait: pins 4
# and 5 (BCM23, BCM24) outputs, pin 6 (BCM25) an input, latch HIGH, pulse
# LOW.
if [ "$layout" = bcm ]; then
	cyclestart="M $at
R 08 00000000 x1
W 08 00000200
R 08 00000200 x1
W 08 00001200
R 08 00001200 x1
W 08 00001200
W 1c 00800000
W 28 01000000"
else
	cyclestart="M $at
W 20060 00000077
W bc 00000085
W 12004 00800000
W 20064 00000077
W c4 00000085
W 12004 01000000
W 20068 00000077
W cc 00000085
W 13004 02000000
W 12000 00800000
W 13000 01000000"
fi

# await TEXT: waits until the watch has logged TEXT.
await() {
	i=0
	until grep -q "$1" "$log" 2>/dev/null; do
		i=$((i + 1))
		[ "$i" -lt 1000 ] || return 1
		sleep 0.01
	done
}

# The tail of a cut-off wait: its reads, then the pulse line set last.
cutoff() {
	reads=$(sed -n "s/^R $sensereg [0-9a-f]* x//p" "$log" | awk '{ total += $1 } END { print total + 0 }')
	if [ "$reads" -lt 1 ] || [ "$reads" -ge 20000001 ]; then
		fail "$1: $reads reads"
	fi
	[ "$(tail -n 1 "$log")" = "$pulseset" ] || fail "$1: the pulse line was not set last"
	[ "$(actual | sed "/^R $sensereg /d")" = "$cyclestart
$pulseset" ] || fail "$1: register accesses $(cat "$log")"
}

# Starts a cycle with the sense line LOW and returns once its wait has made
# a read: the first read finds a marker word, and the next one LOW. The
# cycle has a process group of its own, whose parent, this shell, is in
# another: the kernel discards a stop signal in an orphaned group, as this
# shell's may be when started from a service.
startwaiting() {
	fresh
	rm -f "$log"
	marker=$(printf '%08x' $((0x$senselow | 1)))
	# shellcheck disable=SC2086,SC2016 # the runner's words; perl's @ARGV
	(cd "$runs" && exec perl -e 'setpgrp(0, 0); exec { $ARGV[0] } @ARGV or die "exec: $!\n"' \
		env -i --default-signal ${ignoring:-} PATH=/usr/bin:/bin $runner "$qemu" -L "$root" \
		-plugin "$plugin,registers=$registers$where,size=$size,log=$log,script=$sensereg/$marker*1/$senselow" \
		"$bin/kelvaro" 4 5 6) >"$out" 2>"$err" &
	pid=$!
	await "^W 28\|^W 13000" || { fail "$1: the cycle never pulled the pulse line LOW"; return; }
	i=0
	until [ "$(peek "$(mapped)")" = "$senselow" ]; do
		i=$((i + 1))
		[ "$i" -lt 1000 ] || { fail "$1: the wait never read the sense line"; return; }
		sleep 0.01
	done
}

# state PID: the process's state letter (T when stopped).
state() {
	sed -n 's/^[0-9]* (.*) \([A-Za-z]\) .*/\1/p' "/proc/$1/stat" 2>/dev/null
}

workchecks() {
	echo "genuine wiringPi $cell: pin-level tools"
	for pair in 0:17 4:23 5:24 6:25 7:4 29:21; do
		pin=${pair%:*} bcm=${pair#*:}
		for tool in pinhigh:HIGH pinlow:LOW; do
			fresh
			run "$bin/${tool%:*}" "$pin"
			check "${tool%:*} $pin (BCM$bcm)" "$status" "M $at
$(pincalls "$bcm" "${tool#*:}")"
		done
	done

	echo "genuine wiringPi $cell: pins the library ignores"
	for pin in 64 -1 2147483647 99999999999; do
		fresh
		run "$bin/pinhigh" "$pin"
		check "pinhigh $pin" "$status" "M $at"
	done

	# Pins 32 to 63 have no line: the library reads past its tables, so
	# what it writes depends on how it was built. Pinned here as built.
	echo "genuine wiringPi $cell: pins 32 and 63, which have no line"
	for pin in 32 63; do
		for tool in pinhigh pinlow; do
			fresh
			run "$bin/$tool" "$pin"
			case $layout.$isa.$tool in
			bcm.armhf.pinhigh) expected="R 00 00000000 x1
W 00 00000020
W 2c 80000000" ;;
			bcm.armhf.pinlow) expected="R 00 00000000 x1
W 00 00000020
W 38 80000000" ;;
			bcm.arm64.pinhigh) expected="R 00 00000000 x1
W 00 00000001
W 2c 80000000" ;;
			bcm.arm64.pinlow) expected="R 00 00000000 x1
W 00 00000001
W 38 80000000" ;;
			rp1.arm64.pinhigh) expected="W 20000 0000007b
W 12004 80000000
W 12000 80000000" ;;
			rp1.arm64.pinlow) expected="W 20000 0000007b
W 12004 80000000
W 13000 80000000" ;;
			rp1.armhf.*) expected="W 20000 0000007b" ;;
			esac
			if [ "$layout.$isa" = rp1.armhf ]; then
				# The library faults.
				[ "$status" -eq $((128 + 11)) ] || fail "$tool $pin: exit status $status, not SIGSEGV"
				[ "$(actual)" = "M $at
$expected" ] || fail "$tool $pin: register accesses $(cat "$log")"
			else
				check "$tool $pin" "$status" "M $at
$expected"
			fi
		done
	done

	echo "genuine wiringPi $cell: the open cycle"
	SCRIPT=$sensereg/$sensehigh run "$bin/kelvaro" 4 5 6
	check "kelvaro 4 5 6, sense HIGH" "$status" "$cyclestart
R $sensereg $sensehigh x10
$pulseset"
	fresh
	SCRIPT=$sensereg/$senselow run "$bin/kelvaro" 4 5 6
	check "kelvaro 4 5 6, sense LOW" "$status" "$cyclestart
R $sensereg $senselow x20000001
$pulseset"
	fresh
	SCRIPT="$sensereg/$sensehigh*9/$senselow*1/$sensehigh" run "$bin/kelvaro" 4 5 6
	check "kelvaro 4 5 6, sense HIGH nine times, LOW, then HIGH" "$status" "$cyclestart
R $sensereg $sensehigh x9
R $sensereg $senselow x1
R $sensereg $sensehigh x10
$pulseset"
	# Two parameters naming one pin: made an output twice, HIGH, LOW, HIGH.
	fresh
	SCRIPT=$sensereg/$sensehigh run "$bin/kelvaro" 4 4 6
	if [ "$layout" = bcm ]; then
		expected="M $at
R 08 00000000 x1
W 08 00000200
R 08 00000200 x1
W 08 00000200
R 08 00000200 x1
W 08 00000200
W 1c 00800000
W 28 00800000
R 34 02000000 x10
W 1c 00800000"
	else
		expected="M $at
W 20060 00000077
W bc 00000085
W 12004 00800000
W 20060 00000077
W bc 00000085
W 12004 00800000
W 20068 00000077
W cc 00000085
W 13004 02000000
W 12000 00800000
W 13000 00800000
R c8 00800000 x10
W 12000 00800000"
	fi
	check "kelvaro 4 4 6" "$status" "$expected"

	startwaiting "sense flipped mid-wait"
	poke "$(mapped)" "$sensehigh"
	status=0
	wait "$pid" || status=$?
	check "sense flipped mid-wait" "$status" "$(actual)"
	cutoff "sense flipped mid-wait"
	# Ten HIGH reads in a row end it; the watch may count the load that met the
	# flip to the new word, so eleven are allowed.
	last=$(grep "^R $sensereg " "$log" | tail -n 1)
	case $last in
	"R $sensereg $sensehigh x10" | "R $sensereg $sensehigh x11") ;;
	*) fail "sense flipped mid-wait: the wait ended on '$last', not ten HIGH reads" ;;
	esac

	# Each catchable signal that ends or stops the process, sent mid-wait:
	# the pulse line goes HIGH, then the process ends of that signal, or
	# stops and, once continued, exits 1. The core-dumping ones leave
	# qemu's own line on stderr.
	echo "genuine wiringPi $cell: signals mid-wait"
	for entry in HUP:1 INT:2 QUIT:3:core USR1:10 USR2:12 PIPE:13 ALRM:14 TERM:15 \
		STKFLT:16 XCPU:24:core XFSZ:25:core VTALRM:26 PROF:27 IO:29 PWR:30 \
		TSTP:20:stop TTIN:21:stop TTOU:22:stop; do
		signal=${entry%%:*}
		rest=${entry#*:}
		number=${rest%%:*}
		kind=${rest#"$number"}
		startwaiting "SIG$signal"
		kill -"$number" "$pid" 2>/dev/null || fail "SIG$signal: could not be sent"
		if [ "$kind" = :stop ]; then
			i=0
			until [ "$(state "$pid")" = T ]; do
				i=$((i + 1))
				[ "$i" -lt 300 ] || { fail "SIG$signal mid-wait: the process did not stop"; break; }
				sleep 0.01
			done
			cutoff "SIG$signal mid-wait, stopped"
			before=$(cat "$log")
			kill -s CONT "$pid" 2>/dev/null || fail "SIG$signal: SIGCONT could not be sent"
			status=0
			wait "$pid" 2>/dev/null || status=$?
			check "SIG$signal mid-wait, then SIGCONT" "$status" "$(actual)"
			[ "$(cat "$log")" = "$before" ] || fail "SIG$signal mid-wait: after SIGCONT $(cat "$log")"
		else
			status=0
			wait "$pid" 2>/dev/null || status=$?
			[ "$status" -eq $((128 + number)) ] ||
				fail "SIG$signal mid-wait: exit status $status, not death by SIG$signal ($((128 + number)))"
			[ ! -s "$out" ] || fail "SIG$signal mid-wait: printed $(cat "$out")"
			if [ -s "$err" ] && { [ "$kind" != :core ] ||
				! grep -qx "qemu: uncaught target signal $number (.*) - core dumped" "$err"; }; then
				fail "SIG$signal mid-wait: stderr $(cat "$err")"
			fi
			cutoff "SIG$signal mid-wait"
		fi
	done

	# A CPU-time limit whose soft and hard values are equal, as ulimit -t and
	# systemd's LimitCPU= set it: Linux sends no SIGXCPU, only SIGKILL at the
	# limit, and still the wait ends with the pulse line HIGH, and the process
	# dies of SIGXCPU. 0.6 s of the limit is spent before exec, where it
	# counts too. Each read of the sense line costs 2 us of CPU time, so that
	# the budget (40 s) outlasts the limit however fast the reads run here;
	# the reads made tell the margin the cell had.
	echo "genuine wiringPi $cell: a CPU-time limit of 1 s, soft and hard, 0.6 s of it spent"
	fresh
	rm -f "$log"
	status=0
	# shellcheck disable=SC2086,SC2016,SC3045 # the runner's words; perl's code; dash has ulimit -t
	( (cd "$runs" && ulimit -t 1 && exec perl -e '1 while (times)[0] + (times)[1] < 0.6;
		exec { $ARGV[0] } @ARGV or die "exec: $!\n"' \
		env -i --default-signal PATH=/usr/bin:/bin $runner "$qemu" -L "$root" \
		-plugin "$plugin,registers=$registers$where,size=$size,log=$log,script=$sensereg/$senselow,readcost=2000" \
		"$bin/kelvaro" 4 5 6) >"$out" 2>"$err") 2>/dev/null || status=$?
	# The limit must come when at most a tenth of the budget is spent.
	reads=$(sed -n "s/^R $sensereg [0-9a-f]* x//p" "$log" | awk '{ total += $1 } END { print total + 0 }')
	if [ "$reads" -gt 2000000 ]; then
		fail "ulimit -t 1: $reads reads of 20000001 before the limit, a margin under ten times"
	elif [ "$reads" -gt 0 ]; then
		echo "genuine wiringPi $cell: the limit came after $reads reads, the budget would have lasted $((20000001 / reads)) times as long"
	fi
	[ "$status" -eq $((128 + 24)) ] ||
		fail "ulimit -t 1: exit status $status, not death by SIGXCPU ($((128 + 24)))"
	[ ! -s "$out" ] || fail "ulimit -t 1: printed $(cat "$out")"
	if [ -s "$err" ] && ! grep -qx "qemu: uncaught target signal 24 (.*) - core dumped" "$err"; then
		fail "ulimit -t 1: stderr $(cat "$err")"
	fi
	cutoff "ulimit -t 1"

	# A signal ignored at start, as under nohup, stays ignored: the wait goes
	# on until the sense line settles.
	ignoring=--ignore-signal=INT startwaiting "SIGINT ignored at start"
	kill -s INT "$pid" 2>/dev/null || fail "SIGINT ignored at start: could not be sent"
	sleep 0.3
	kill -0 "$pid" 2>/dev/null || fail "SIGINT ignored at start: ended the wait"
	poke "$(mapped)" "$sensehigh"
	status=0
	wait "$pid" 2>/dev/null || status=$?
	check "SIGINT ignored at start" "$status" "$(actual)"
	cutoff "SIGINT ignored at start"
	case $(grep "^R $sensereg " "$log" | tail -n 1) in
	"R $sensereg $sensehigh x10" | "R $sensereg $sensehigh x11") ;;
	*) fail "SIGINT ignored at start: the wait did not end on ten HIGH reads" ;;
	esac
	ignoring=

	# Every device path the library may open is a directory: none can be
	# opened, and no fallback reaches a device of the host's. The watch
	# looks at a register file of its own, which nothing maps.
	echo "genuine wiringPi $cell: failed set-up"
	watched=$registers
	registers=$tmp/unused
	fresh
	for path in mem gpiomem gpiomem0; do
		rm -f "$root/dev/$path"
		mkdir "$root/dev/$path"
	done
	for command in "kelvaro 4 5 6" "pinlow 5" "pinhigh 5"; do
		# shellcheck disable=SC2086 # the program and its parameters
		set -- $command
		program=$1
		shift
		run WIRINGPI_CODES=1 "$bin/$program" "$@"
		check "$command, WIRINGPI_CODES set" "$status" "" "$program: GPIO set-up failed"
		run "$bin/$program" "$@"
		[ "$status" -eq 1 ] || fail "$command: exit status $status"
		[ ! -s "$log" ] || fail "$command: touched the GPIO block: $(cat "$log")"
		if [ ! -s "$err" ] || grep -q 'GPIO set-up failed' "$err"; then
			fail "$command: without WIRINGPI_CODES the library did not end it: $(cat "$err")"
		fi
	done
	for path in mem gpiomem gpiomem0; do
		rmdir "$root/dev/$path"
	done
	registers=$watched
}

# The instructions one read of the wait takes, which the door controller's
# page gives per board with its estimate of the longest open: counted with
# the benchmark's plugin from a spent budget less a 10-read cycle, each row
# of this release, ISA and register layout within one instruction of the
# count, and its estimate 20000001 reads x instructions / clock.
readcounts() {
	page=$source_dir/docs/door-controller.md
	rows=$(sed -n "s/^| \(Pi [^|]*\|Zero [^|]*\) | \([0-9.]*\) \([MG]\)Hz | $release, $isa | \([0-9.]*\) | \([0-9.]*\) s |\$/\1|\2 \3 \4 \5/p" "$page" |
		while IFS='|' read -r name figures; do
			case $name in Pi\ 5*) kind=rp1 ;; *) kind=bcm ;; esac
			[ "$kind" != "$layout" ] || echo "$name|$figures"
		done)
	[ -n "$rows" ] || return 0
	echo "genuine wiringPi $cell: instructions per read, as the door controller's page gives them"
	counter=$tmp/insncount.so
	cc -O2 -shared -fPIC -fvisibility=hidden -o "$counter" "$source_dir/bench/insncount.c" ||
		{ fail "the instruction counter did not build"; return; }
	count() {
		rm -f "$tmp/count"
		# shellcheck disable=SC2086 # the runner's words
		(cd "$runs" && env -i PATH=/usr/bin:/bin $runner "$qemu" -L "$root" \
			-plugin "$counter,out=$tmp/count" "$bin/kelvaro" 4 5 6) >/dev/null 2>&1 || true
		cut -d' ' -f1 "$tmp/count" 2>/dev/null
	}
	fresh
	[ "$at" = any ] || poke "$at" "$sensehigh"
	short=$(count)
	fresh
	spent=$(count)
	if [ -z "$short" ] || [ -z "$spent" ]; then
		fail "the instruction counter counted nothing"
		return
	fi
	perread=$(awk -v a="$spent" -v b="$short" 'BEGIN { printf "%.2f", (a - b) / 19999991 }')
	echo "genuine wiringPi $cell: $perread instructions per read"
	echo "$rows" | while IFS='|' read -r name figures; do
		# shellcheck disable=SC2086 # four words
		set -- $figures
		awk -v clock="$1" -v unit="$2" -v given="$3" -v estimate="$4" -v counted="$perread" 'BEGIN {
			hz = clock * (unit == "G" ? 1e9 : 1e6)
			if (given - counted > 1 || counted - given > 1) { print "gives " given " instructions per read, counted " counted; exit }
			if (sprintf("%.2f", 20000001 * given / hz) != estimate) print "gives " estimate " s, not 20000001 x " given " / " clock " " unit "Hz"
		}' | sed "s/^/the door controller's $name row ($release, $isa) /"
	done >"$tmp/rows"
	[ ! -s "$tmp/rows" ] || fail "$(cat "$tmp/rows")"
}

# The library's own account, WIRINGPI_DEBUG=1, of pinhigh 5, its stdout and
# then its stderr, as docs/troubleshooting.md shows it in each block marked
# for this cell: as the cell's user (works, refused), or as one without the
# device's group (nogroup).
debugchecks() {
	page=$source_dir/docs/troubleshooting.md
	for case in works nogroup refused; do
		awk -v marker="<!-- WIRINGPI_DEBUG=1: $release $device $board $case -->" '
			$0 == marker { found = 1; next }
			found && /^```text$/ { inside = 1; next }
			inside && /^```$/ { exit }
			inside { print }' "$page" >"$tmp/debug.expected"
		[ -s "$tmp/debug.expected" ] || continue
		echo "genuine wiringPi $cell: WIRINGPI_DEBUG=1 pinhigh 5 ($case), as troubleshooting shows it"
		saved=$runner
		if [ "$case" = nogroup ]; then
			if [ "$device" != gpiomem ] || [ "$uid" -ne 0 ]; then
				echo "genuine wiringPi $cell: not shown: only root can run it as a user without the group"
				continue
			fi
			runner="setpriv --reuid=$user --regid=$user --clear-groups"
		fi
		fresh
		run WIRINGPI_DEBUG=1 "$bin/pinhigh" 5
		runner=$saved
		# The descriptor the device got depends on those the run inherited.
		cat "$out" "$err" | sed 's/^\(wiringPi: access to [^ ]* succeded\) [0-9]*$/\1 4/' >"$tmp/debug.actual"
		[ "$status" -eq 1 ] || fail "WIRINGPI_DEBUG=1 pinhigh 5 ($case): exit status $status, not 1"
		cmp -s "$tmp/debug.expected" "$tmp/debug.actual" ||
			fail "WIRINGPI_DEBUG=1 pinhigh 5 ($case) prints other than docs/troubleshooting.md shows:
$(diff "$tmp/debug.expected" "$tmp/debug.actual")"
	done
}

echo "genuine wiringPi $cell: wiringPi $release, $(sed -n 's/^Hardware\t: //p' "$root/proc/cpuinfo" | grep . || echo 'no Hardware line')"
case $outcome in
root)
	usagechecks
	echo "genuine wiringPi $cell: the library refuses a user who is not root"
	expectederr="wiringPiSetup: Must be root. (Did you forget sudo?)"
	refused
	debugchecks
	;;
nosetup)
	usagechecks
	echo "genuine wiringPi $cell: the library stops in set-up, with no Hardware line"
	if [ "$minor" -lt 36 ]; then
		expectederr='piBoardRev: Unable to determine board revision from /proc/cpuinfo
 -> No "Hardware" line
 ->  You may want to check:
 ->  http://www.raspberrypi.org/phpBB3/viewtopic.php?p=184410#p184410'
	else
		expectederr='Oops: Unable to determine board revision from /proc/cpuinfo
 -> No "Hardware" line
 ->  You'"'"'d best google the error to find out why.'
	fi
	refused
	debugchecks
	;;
works)
	usagechecks
	workchecks
	debugchecks
	[ "$device" != mem ] || readcounts
	;;
esac

if [ "$failed" -ne 0 ]; then
	record failed
	exit 1
fi
record passed
echo "genuine wiringPi $cell: all checks passed"
