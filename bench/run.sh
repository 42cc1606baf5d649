#!/bin/sh
# SPDX-License-Identifier: ISC
# Measures what kelvaro and pinhigh cost beside plain C programs of the same
# work (bench/plain_cycle.c, bench/plain_pinhigh.c), compiled and linked by
# the very commands that build the tools, hardening included:
# - on ARM: the board build for armhf against the genuine wiringPi 2.25,
#   installed, under qemu-arm, counting guest instructions and system calls
#   from the loader's first instruction to exit with a TCG plugin of ours
#   (bench/insncount.c);
# - on this machine: the sim build on the simulated board, counting
#   instructions with callgrind and timing runs with hyperfine; also how
#   closely SIMBOARD_READ_NS paces a spent budget.
# Prints one table. Work and the library are kept under build/bench.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" bench
bench=$root/build/bench
mkdir -p "$bench"
work=$(mktemp -d "$bench/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
spent_reads=20000001
short_reads=10
loop_reads=$((spent_reads - short_reads))

ratio() {
	awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'
}

# per_read TOTAL LESS READS: (TOTAL - LESS) / READS.
per_read() {
	awk -v total="$1" -v less="$2" -v reads="$3" \
		'BEGIN { printf "%.2f", (total - less) / reads }'
}

rows=$work/rows
: >"$rows"
# row NAME KELVARO PLAIN TARGET: one line of the table, with the ratio.
row() {
	if [ "$3" = - ]; then
		printf '%-46s %14s %14s %8s %8s\n' "$1" "$2" - - "$4" >>"$rows"
	else
		printf '%-46s %14s %14s %8s %8s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4" >>"$rows"
	fi
}
note() {
	printf '%s\n' "$1" >>"$rows"
}

# plain BUILD SOURCE TOOL OUTPUT: SOURCE compiled and linked as BUILD
# builds TOOL, into OUTPUT; with INSTALLED set, its RUNPATH taken out, as
# the install takes out the tool's.
plain() {
	compile=$(sed -n "s|.*\"command\": \"\\(.*\\) -o CMakeFiles/$3.dir/[^ ]* -c [^ ]*\".*|\\1|p" \
		"$1/compile_commands.json" | head -n 1)
	[ -n "$compile" ] || { echo "no compile command for $3 in $1" >&2; exit 1; }
	(cd "$1" && eval "$compile -o '$4.o' -c -x c++ '$2'")
	link=$(sed "s| CMakeFiles/$3.dir/[^ ]*\\.o -o [^ ]* | '$4.o' -o '$4' |" "$1/CMakeFiles/$3.dir/link.txt")
	(cd "$1" && eval "$link")
	if [ -n "${INSTALLED:-}" ]; then
		printf 'file(RPATH_REMOVE FILE "%s")\n' "$4" >"$4.cmake"
		cmake -P "$4.cmake"
	fi
}

# ARM: the genuine library, the board build against it, and a guest root
# with the library's GPIO registers as a plain file, as a Pi 2 maps them.
arm() {
	[ "$(id -u)" -eq 0 ] || { note "ARM rows skipped: wiringPi 2.25 opens /dev/mem only as root"; return 0; }
	status=0
	sh "$root/tests/genuine/library.sh" 2.25 armhf "$bench/wiringpi" >"$work/library" 2>"$work/library.err" || status=$?
	if [ "$status" -eq 77 ]; then
		note "ARM rows skipped: $(tail -n 1 "$work/library.err")"
		return 0
	fi
	[ "$status" -eq 0 ] || { cat "$work/library.err" >&2; exit 1; }
	prefix=$(tail -n 1 "$work/library")

	build=$bench/armhf
	echo "building the board build for armhf against $prefix" >&2
	cmake -S "$root" -B "$build" --preset board \
		--toolchain "$root/cmake/armhf-toolchain.cmake" \
		-DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 ||
		{ cat "$work/configure.log" >&2; exit 1; }
	cmake --build "$build" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
	DESTDIR=$work/installed cmake --build "$build" --target install >/dev/null
	bin=$work/installed/usr/local/bin
	INSTALLED=1 plain "$build" "$root/bench/plain_cycle.c" kelvaro "$work/plain_cycle"
	INSTALLED=1 plain "$build" "$root/bench/plain_pinhigh.c" pinhigh "$work/plain_pinhigh"

	guest=$work/root
	mkdir -p "$guest/lib" "$guest/usr/lib" "$guest/etc" "$guest/dev" \
		"$guest/proc/device-tree/system"
	cp "$prefix"/lib/* "$guest/usr/lib/"
	for lib in ld-linux-armhf.so.3 libc.so.6 libm.so.6 libpthread.so.0 librt.so.1; do
		[ ! -e "/usr/arm-linux-gnueabihf/lib/$lib" ] || cp -L "/usr/arm-linux-gnueabihf/lib/$lib" "$guest/lib/"
	done
	: >"$guest/etc/ld.so.cache"
	printf 'processor\t: 0\nmodel name\t: ARMv7 Processor rev 5 (v7l)\n\nHardware\t: BCM2709\nRevision\t: a21041\nSerial\t\t: 0000000000000000\n' >"$guest/proc/cpuinfo"
	printf '\000\242\020\101' >"$guest/proc/device-tree/system/linux,revision"
	: >"$guest/dev/gpiomem"
	registers=$guest/dev/mem
	offset=$((0x3F200000))
	cc -O2 -shared -fPIC -fvisibility=hidden -o "$work/insncount.so" "$root/bench/insncount.c"

	# count high|low PROGRAM ARGS...: "INSTRUCTIONS SYSCALLS" of one run, with
	# the sense line (wiringPi pin 6, BCM25 in GPLEV0) HIGH or LOW.
	count() {
		level=$1
		shift
		echo "counting $(basename "$1") $* under qemu-arm, sense $level" >&2
		rm -f "$registers" "$work/count"
		truncate -s $((offset + 0x100000)) "$registers"
		[ "$level" = low ] || printf '\000\000\000\002' |
			dd of="$registers" bs=1 seek=$((offset + 0x34)) conv=notrunc status=none
		env -i PATH=/usr/bin:/bin qemu-arm -L "$guest" \
			-plugin "$work/insncount.so,out=$work/count" "$@" >/dev/null 2>&1 || true
		cat "$work/count"
	}
	# shellcheck disable=SC2046 # two words each: instructions, system calls
	{
		set -- $(count high "$bin/kelvaro" 4 5 6) $(count high "$work/plain_cycle" 4 5 6)
		short_kelvaro=$1 short_kelvaro_calls=$2 short_plain=$3 short_plain_calls=$4
		set -- $(count low "$bin/kelvaro" 4 5 6) $(count low "$work/plain_cycle" 4 5 6)
		spent_kelvaro=$1 spent_plain=$3
		set -- $(count low "$bin/pinhigh" 5) $(count low "$work/plain_pinhigh" 5)
		pinhigh_kelvaro=$1 pinhigh_plain=$3
	}
	# A cycle that did not make its reads measured nothing.
	for pair in "$spent_kelvaro:$short_kelvaro" "$spent_plain:$short_plain"; do
		[ $((${pair%:*} - ${pair#*:})) -ge "$loop_reads" ] ||
			{ echo "a spent budget under qemu-arm did not make its $spent_reads reads" >&2; exit 1; }
	done
	row "ARM start-up (10-read cycle), instructions" "$short_kelvaro" "$short_plain" "<= 1.02"
	row "ARM start-up, system calls" "$short_kelvaro_calls" "$short_plain_calls" -
	row "ARM wait loop, instructions per read" \
		"$(per_read "$spent_kelvaro" "$short_kelvaro" "$loop_reads")" \
		"$(per_read "$spent_plain" "$short_plain" "$loop_reads")" "<= 1.03"
	row "ARM pinhigh, instructions" "$pinhigh_kelvaro" "$pinhigh_plain" "<= 1.02"
}

# x86: the sim build, on the simulated board.
host() {
	build=$root/build/sim
	[ -f "$build/compile_commands.json" ] || (cd "$root" && cmake --preset sim >/dev/null)
	cmake --build "$build" >/dev/null
	# The build's programs find the board as $ORIGIN/../lib; so do these.
	mkdir -p "$work/sim/bin"
	ln -s "$build/lib" "$work/sim/lib"
	plain "$build" "$root/bench/plain_cycle.c" kelvaro "$work/sim/bin/plain_cycle"
	plain "$build" "$root/bench/plain_pinhigh.c" pinhigh "$work/sim/bin/plain_pinhigh"
	kelvaro=$build/bin/kelvaro
	plain=$work/sim/bin/plain_cycle
	unset SIMBOARD_TRACE SIMBOARD_INPUT SIMBOARD_READ_NS SIMBOARD_SETUP SIMBOARD_VCD
	export SIMBOARD_STATE="$work/state"
	# Every row finds the board made: creating it is no part of a cycle.
	"$kelvaro" 4 5 6 >/dev/null 2>&1 || true

	# instructions [SETTING...] PROGRAM ARGS...: the whole run's count.
	instructions() {
		echo "measuring $*" >&2
		env "$@" >/dev/null 2>&1 || true
		sed -n 's/^summary: //p' "$work/callgrind.out"
	}
	callgrind="valgrind --tool=callgrind --callgrind-out-file=$work/callgrind.out"
	# shellcheck disable=SC2086 # callgrind's words
	{
		short_kelvaro=$(instructions SIMBOARD_INPUT=6=1 $callgrind "$kelvaro" 4 5 6)
		short_plain=$(instructions SIMBOARD_INPUT=6=1 $callgrind "$plain" 4 5 6)
		spent_kelvaro=$(instructions SIMBOARD_INPUT=6=0 $callgrind "$kelvaro" 4 5 6)
		spent_plain=$(instructions SIMBOARD_INPUT=6=0 $callgrind "$plain" 4 5 6)
		pinhigh_kelvaro=$(instructions $callgrind "$build/bin/pinhigh" 5)
		pinhigh_plain=$(instructions $callgrind "$work/sim/bin/plain_pinhigh" 5)
		traced=$(instructions SIMBOARD_INPUT=6=0 SIMBOARD_TRACE="$work/trace" \
			$callgrind "$kelvaro" 4 5 6)
		recorded=$(instructions SIMBOARD_INPUT=6=0 SIMBOARD_TRACE="$work/trace" \
			SIMBOARD_VCD="$work/cycle.vcd" $callgrind "$kelvaro" 4 5 6)
	}

	row "x86 start-up (10-read cycle), instructions" "$short_kelvaro" "$short_plain" "<= 1.05"
	row "x86 wait loop, instructions per read" \
		"$(per_read "$spent_kelvaro" "$short_kelvaro" "$loop_reads")" \
		"$(per_read "$spent_plain" "$short_plain" "$loop_reads")" "<= 1.05"
	row "x86 pinhigh, instructions" "$pinhigh_kelvaro" "$pinhigh_plain" -
	row "simboard, all per read, trace on" "$(per_read "$traced" 0 "$spent_reads")" - "<= 25"
	row "  the same with SIMBOARD_VCD" "$(per_read "$recorded" 0 "$spent_reads")" - -

	# wall_ms SCRIPT: mean wall times of kelvaro and the plain program,
	# measured in one hyperfine run with no shell in between.
	wall_ms() {
		echo "timing both with SIMBOARD_INPUT=$1" >&2
		SIMBOARD_INPUT=$1 hyperfine -N -i --warmup 5 --min-runs 50 --style none \
			--export-csv "$work/time.csv" "$kelvaro 4 5 6" "$plain 4 5 6" >/dev/null 2>&1
		awk -F, 'NR > 1 { printf "%s%.3f", sep, $2 * 1000; sep = " " }' "$work/time.csv"
	}
	# shellcheck disable=SC2046 # two words: kelvaro's mean, then the plain one's
	set -- $(wall_ms 6=1) $(wall_ms 6=0)
	row "x86 start-up, wall ms" "$1" "$2" -
	row "x86 spent budget, wall ms" "$3" "$4" -

	# A spent budget at 100 ns a read should last 20000001 x 100 ns.
	echo "timing a spent budget with SIMBOARD_READ_NS=100" >&2
	SIMBOARD_READ_NS=100 hyperfine -N -i --runs 3 --style none \
		--export-csv "$work/paced.csv" "$kelvaro 4 5 6" >/dev/null 2>&1
	row "spent budget at READ_NS=100, s (plain: goal)" \
		"$(awk -F, 'NR > 1 { printf "%.3f", $2 }' "$work/paced.csv")" 2.000 "<= 1.05"
}

arm
host
printf '%-46s %14s %14s %8s %8s\n' row kelvaro "plain C" ratio target
cat "$rows"
