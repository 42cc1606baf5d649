#!/bin/sh
# SPDX-License-Identifier: ISC
# Measures kelvaro, hardened as it ships, on the simulated board against a
# plain C program of the same cycle built without hardening: instructions
# from callgrind, wall time from hyperfine. Also measures how closely
# SIMBOARD_READ_NS paces a spent budget.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" bench
build=$root/build/sim
[ -x "$build/bin/kelvaro" ] || (cd "$root" && cmake --preset sim >/dev/null)
cmake --build "$build" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
plain=$work/plain_cycle
cc -O2 -o "$plain" "$root/bench/plain_cycle.c" -I"$root/simboard/include" \
	-L"$build/lib" -Wl,-rpath,"$build/lib" -lwiringPi
kelvaro=$build/bin/kelvaro
unset SIMBOARD_TRACE SIMBOARD_INPUT SIMBOARD_READ_NS SIMBOARD_SETUP SIMBOARD_VCD
export SIMBOARD_STATE="$work/state"
spent_reads=20000001
short_reads=10

# Every row finds the board made: creating it is no part of a cycle.
"$kelvaro" 4 5 6 >/dev/null 2>&1 || true

# instructions PROGRAM [SETTING...]: the whole run's instruction count.
instructions() {
	program=$1
	shift
	echo "measuring $(basename "$program") $*" >&2
	env "$@" valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
		"$program" 4 5 6 >/dev/null 2>&1 || true
	sed -n 's/^summary: //p' "$work/callgrind.out"
}

ratio() {
	awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'
}

# per_read TOTAL LESS READS: (TOTAL - LESS) / READS.
per_read() {
	awk -v total="$1" -v less="$2" -v reads="$3" \
		'BEGIN { printf "%.2f", (total - less) / reads }'
}

short_kelvaro=$(instructions "$kelvaro" SIMBOARD_INPUT=6=1)
short_plain=$(instructions "$plain" SIMBOARD_INPUT=6=1)
spent_kelvaro=$(instructions "$kelvaro" SIMBOARD_INPUT=6=0)
spent_plain=$(instructions "$plain" SIMBOARD_INPUT=6=0)
traced=$(instructions "$kelvaro" SIMBOARD_INPUT=6=0 SIMBOARD_TRACE="$work/trace")
recorded=$(instructions "$kelvaro" SIMBOARD_INPUT=6=0 SIMBOARD_TRACE="$work/trace" \
	SIMBOARD_VCD="$work/cycle.vcd")

loop_reads=$((spent_reads - short_reads))
loop_kelvaro=$(per_read "$spent_kelvaro" "$short_kelvaro" "$loop_reads")
loop_plain=$(per_read "$spent_plain" "$short_plain" "$loop_reads")
traced_per_read=$(per_read "$traced" 0 "$spent_reads")
recorded_per_read=$(per_read "$recorded" 0 "$spent_reads")

# wall_ms SCRIPT: mean wall times of kelvaro and the plain program, measured
# in one hyperfine run with no shell in between.
wall_ms() {
	echo "timing both with SIMBOARD_INPUT=$1" >&2
	SIMBOARD_INPUT=$1 hyperfine -N -i --warmup 5 --min-runs 50 --style none \
		--export-csv "$work/time.csv" "$kelvaro 4 5 6" "$plain 4 5 6" >/dev/null 2>&1
	awk -F, 'NR > 1 { printf "%s%.3f", sep, $2 * 1000; sep = " " }' "$work/time.csv"
}

# shellcheck disable=SC2046 # two words: kelvaro's mean, then the plain one's
set -- $(wall_ms 6=1) $(wall_ms 6=0)
wall_short_kelvaro=$1 wall_short_plain=$2 wall_spent_kelvaro=$3 wall_spent_plain=$4

# A spent budget at 100 ns a read should last 20000001 x 100 ns.
echo "timing a spent budget with SIMBOARD_READ_NS=100" >&2
SIMBOARD_READ_NS=100 hyperfine -N -i --runs 3 --style none \
	--export-csv "$work/paced.csv" "$kelvaro 4 5 6" >/dev/null 2>&1
paced_s=$(awk -F, 'NR > 1 { printf "%.3f", $2 }' "$work/paced.csv")
paced_goal=2.000

printf '%-40s %14s %14s %8s %8s\n' row kelvaro "plain C" ratio target
printf '%-40s %14s %14s %8s %8s\n' "start-up (10-read cycle), instructions" \
	"$short_kelvaro" "$short_plain" "$(ratio "$short_kelvaro" "$short_plain")" "<= 1.05"
printf '%-40s %14s %14s %8s %8s\n' "wait loop, instructions per read" \
	"$loop_kelvaro" "$loop_plain" "$(ratio "$loop_kelvaro" "$loop_plain")" "<= 1.35"
printf '%-40s %14s %14s %8s %8s\n' "simboard, all per read, trace on" \
	"$traced_per_read" - - "<= 25"
printf '%-40s %14s %14s %8s %8s\n' "  the same with SIMBOARD_VCD" \
	"$recorded_per_read" - - -
printf '%-40s %14s %14s %8s %8s\n' "start-up, wall ms" \
	"$wall_short_kelvaro" "$wall_short_plain" "$(ratio "$wall_short_kelvaro" "$wall_short_plain")" -
printf '%-40s %14s %14s %8s %8s\n' "spent budget, wall ms" \
	"$wall_spent_kelvaro" "$wall_spent_plain" "$(ratio "$wall_spent_kelvaro" "$wall_spent_plain")" -
printf '%-40s %14s %14s %8s %8s\n' "spent budget at READ_NS=100, s" \
	"$paced_s" "$paced_goal" "$(ratio "$paced_s" "$paced_goal")" "<= 1.05"
