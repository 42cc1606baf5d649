#!/bin/sh
# SPDX-License-Identifier: ISC
# Records open cycles with SIMBOARD_VCD and reads them back with sigrok-cli
# and GTKWave's converters, and draws what other tools write: sigrok's demo
# device, GTKWave's fst2vcd and lxt2vcd, iverilog. Exits 77 (skipped) where
# a tool is missing, except under CI, where that fails.
# usage: waveform_check.sh BIN_DIR
set -eu

bin=$1
source_dir=$(cd "$(dirname "$0")/.." && pwd)
waveforms=$source_dir/tests/waveforms
for tool in sigrok-cli vcd2fst fst2vcd vcd2lxt2 lxt2vcd iverilog vvp; do
	command -v "$tool" >/dev/null 2>&1 && continue
	if [ "${CI:-}" = true ]; then
		echo "waveform FAILED: no $tool (a skip is a failure under CI)" >&2
		exit 1
	fi
	echo "waveform SKIPPED: no $tool (scripts/install-deps.sh test)"
	exit 77
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
	echo "$*" >&2
	failed=1
}
export SIMBOARD_STATE="$work/state"
unset SIMBOARD_TRACE SIMBOARD_INPUT SIMBOARD_READ_NS SIMBOARD_SETUP SIMBOARD_VCD

# The pin levels (pin4,pin5,pin6) each time one changes.
levels() {
	sigrok-cli -I vcd:compress=100 -i "$1" -O csv | awk '/^[01]/ && $0 != last { print; last = $0 }'
}

# After an earlier cycle the pulse line is HIGH, so pulling it down shows.
"$bin/pinhigh" 5 || true
SIMBOARD_VCD=$work/cycle.vcd SIMBOARD_INPUT='6=0*5,1' "$bin/kelvaro" 4 5 6 || true
# The pulse line HIGH from the start, as the board had it, latch up, pulse
# down, sense up, pulse up.
expected='0,1,0
1,1,0
1,0,0
1,0,1
1,1,1'
actual=$(levels "$work/cycle.vcd")
if [ "$actual" != "$expected" ]; then
	printf 'the cycle recorded as\n%s\nnot\n%s\n' "$actual" "$expected" >&2
	cat "$work/cycle.vcd" >&2
	exit 1
fi
grep -q '^[$]var wire 1 . pin4 [$]end$' "$work/cycle.vcd" ||
	{ echo "no wire pin4" >&2; exit 1; }
[ "$(grep -c '^[$]var' "$work/cycle.vcd")" -eq 3 ] ||
	{ echo "wires for pins the cycle did not touch" >&2; exit 1; }

# A spent budget is 20000001 reads and still only a few changes, after a
# header with room for every wire.
SIMBOARD_VCD=$work/spent.vcd "$bin/kelvaro" 4 5 6 || true
size=$(wc -c <"$work/spent.vcd")
[ "$size" -lt 2500 ] || { echo "a spent budget took $size bytes" >&2; exit 1; }
[ "$(levels "$work/spent.vcd" | tail -n 1)" = "1,1,0" ] ||
	{ echo "the spent budget does not end with latch and pulse HIGH" >&2; exit 1; }

# Many changes outgrow the buffer and must all arrive, in order.
script=6=0
i=0
while [ "$i" -lt 400 ]; do
	script="$script,1,0"
	i=$((i + 1))
done
SIMBOARD_VCD=$work/busy.vcd SIMBOARD_INPUT="$script,1" "$bin/kelvaro" 4 5 6 || true
rises=$(levels "$work/busy.vcd" | grep -c '^1,0,1$')
[ "$rises" -eq 401 ] || { echo "sense rose $rises times, not 401" >&2; exit 1; }

# The time of the pulse line's first fall in a dump, or of the first rise
# after it, in ns.
# A converter may give the wire another id.
changed() {
	awk -v level="$2" '
		$1 == "$var" && $5 == "pin5" { id = $4 }
		/^#/ { now = substr($0, 2) }
		$1 == "0" id { fallen = 1 }
		id != "" && $1 == level id && (level == "0" || fallen) { print now; exit }' "$1"
}

# The pulse line of a dump as sigrok reads it, at 1 us a sample (the guide's
# downsample): the LOW between its two edges, from the timing decoder, then
# the HIGH after the rise to the dump's end, each checked against the dump's
# own times (ns) to within a sample.
pulseread() {
	dump=$1
	fall=$(changed "$dump" 0)
	rise=$(changed "$dump" 1)
	end=$(awk '/^#/ { now = substr($0, 2) } END { print now }' "$dump")
	intervals=$(sigrok-cli -I vcd:downsample=1000 -i "$dump" -P timing:data=pin5 \
		-A timing=time --protocol-decoder-samplenum 2>&1)
	samples=$(sigrok-cli -I vcd:downsample=1000 -i "$dump" --show 2>&1 |
		sed -n 's/^Logic sample count: //p')
	echo "$intervals" | awk -v fall="$fall" -v rise="$rise" -v end="$end" -v samples="$samples" '
		function near(a, b) { return a - b <= 1 && b - a <= 1 }
		{ split($1, span, "-"); low[++n] = span[1] " " span[2] }
		END {
			if (n != 1) { print "the timing decoder saw " n " LOW intervals, not 1: " $0; exit 1 }
			split(low[1], span, " ")
			if (!near(span[1], fall / 1000) || !near(span[2], rise / 1000)) {
				print "the LOW read as samples " low[1] ", not " fall / 1000 " to " rise / 1000; exit 1
			}
			if (!(samples > span[2]) || !near(samples - span[2], (end - rise) / 1000)) {
				print "the HIGH after the rise lasts " samples - span[2] " us, not " (end - rise) / 1000; exit 1
			}
		}'
}

# A cycle ended by each signal that ends a waiting kelvaro, and one that
# ends as the sense line holds: sigrok reads the pulse line's LOW and the
# HIGH after it, each with its length, and so it does after GTKWave's FST
# round trip. A shell starts a command in the background with SIGINT and
# SIGQUIT ignored, which would end no wait; dash names SIGSTKFLT 16.
# No core of SIGQUIT, SIGXCPU or SIGXFSZ is left anywhere; dash and bash
# both take -c.
# shellcheck disable=SC3045
ulimit -c 0
for signal in HUP INT QUIT USR1 USR2 PIPE ALRM TERM 16 XCPU XFSZ VTALRM PROF IO PWR RTMIN RTMAX exit; do
	"$bin/simboard" reset
	"$bin/pinhigh" 5 || true
	dump=$work/$signal.vcd
	if [ "$signal" = exit ]; then
		SIMBOARD_READ_NS=1000 SIMBOARD_VCD=$dump SIMBOARD_INPUT='6=0*30000,1' \
			"$bin/kelvaro" 4 5 6 || true
	else
		SIMBOARD_READ_NS=1000 SIMBOARD_VCD=$dump env --default-signal=INT,QUIT \
			"$bin/kelvaro" 4 5 6 &
		pid=$!
		tries=0
		until "$bin/simboard" show 5 | grep -q '^5 OUTPUT LOW'; do
			tries=$((tries + 1))
			[ "$tries" -lt 1000 ] || break
			sleep 0.01
		done
		sleep 0.03
		kill -"$signal" "$pid"
		status=0
		wait "$pid" 2>/dev/null || status=$?
		[ "$(kill -l "$status")" = "$signal" ] ||
			fail "the cycle ended by SIG$signal ended with status $status"
	fi
	why=$(pulseread "$dump") || fail "SIG$signal's dump: $why"
	if ! vcd2fst -v "$dump" -f "$work/$signal.fst" >/dev/null 2>&1 ||
		! fst2vcd -f "$work/$signal.fst" -o "$work/$signal.fst.vcd" >/dev/null 2>&1; then
		fail "GTKWave could not take SIG$signal's dump through FST"
	fi
	why=$(pulseread "$work/$signal.fst.vcd") || fail "SIG$signal's dump through FST: $why"
done

# What other tools write is drawn right: sigrok's demo device counting up on
# three lines; the board's dumps and one of a timescale, scopes and z of its
# own, written back by GTKWave from FST and LXT2; an iverilog bench. A
# converter may list the wires in another order.
rows() {
	sed '$d' "$1" | sort
	tail -n 1 "$1"
}
drawnas() {
	if ! "$bin/simboard" wave "$1" >"$work/drawn" 2>"$work/err" || [ -s "$work/err" ]; then
		fail "$3 could not be drawn: $(cat "$work/err")"
		return
	fi
	rows "$work/drawn" >"$work/drawn.rows"
	rows "$2" >"$work/expected.rows"
	cmp -s "$work/drawn.rows" "$work/expected.rows" || {
		fail "$3 draws as"
		cat "$work/drawn" >&2
		echo "not" >&2
		cat "$2" >&2
	}
}
sigrok-cli -d demo:logic_channels=3:analog_channels=0 -g Logic -c pattern=incremental \
	--samples 8 -O vcd -o "$work/demo.vcd"
printf '%s\n' 'D0  ___/‾‾\__/‾‾\__/‾‾\__/‾‾‾‾‾' 'D1  ______/‾‾‾‾‾\_____/‾‾‾‾‾‾‾‾' \
	'D2  ____________/‾‾‾‾‾‾‾‾‾‾‾‾‾‾' '    9 steps, one per timestamp, from 0 µs to 40 µs' >"$work/demo.txt"
drawnas "$work/demo.vcd" "$work/demo.txt" "sigrok's demo device"
for name in settled interrupted scopes; do
	vcd2fst -v "$waveforms/$name.vcd" -f "$work/$name.fst" >/dev/null 2>&1
	fst2vcd -f "$work/$name.fst" -o "$work/$name.fst2vcd.vcd" >/dev/null 2>&1
	drawnas "$work/$name.fst2vcd.vcd" "$waveforms/$name.txt" "$name.vcd through vcd2fst and fst2vcd"
	vcd2lxt2 "$waveforms/$name.vcd" "$work/$name.lxt2" >/dev/null 2>&1
	lxt2vcd "$work/$name.lxt2" -o "$work/$name.lxt2vcd.vcd" >/dev/null 2>&1
	drawnas "$work/$name.lxt2vcd.vcd" "$waveforms/$name.txt" "$name.vcd through vcd2lxt2 and lxt2vcd"
done
mkdir "$work/bench"
(cd "$work/bench" && iverilog -o bounce "$waveforms/bounce.v" && vvp -n bounce >/dev/null)
drawnas "$work/bench/bounce.vcd" "$waveforms/bounce.txt" "iverilog's bounce.vcd"

# The guide's hint: a long dump read at 1 us a sample holds a thousandth of
# the samples, a spent budget tens of thousands rather than tens of millions.
samples=$(sigrok-cli -I vcd:downsample=1000 -i "$waveforms/spent.vcd" --show 2>&1 |
	sed -n 's/^Logic sample count: //p')
end=$(awk '/^#/ { now = substr($0, 2) } END { print now }' "$waveforms/spent.vcd")
[ "$samples" -eq $((end / 1000)) ] ||
	fail "spent.vcd downsampled by 1000 holds $samples samples, not $((end / 1000))"

[ "$failed" -eq 0 ] || exit 1
echo "waveforms: ok"
