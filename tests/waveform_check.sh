#!/bin/sh
# SPDX-License-Identifier: ISC
# Records open cycles with SIMBOARD_VCD and reads them back with sigrok-cli.
# usage: waveform_check.sh BIN_DIR
set -eu

bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SIMBOARD_STATE="$work/state"
unset SIMBOARD_TRACE SIMBOARD_INPUT SIMBOARD_READ_NS SIMBOARD_SETUP SIMBOARD_VCD

# The pin levels (pin4,pin5,pin6) each time one changes.
levels() {
	sigrok-cli -I vcd:compress=100 -i "$1" -O csv | awk '/^[01]/ && $0 != last { print; last = $0 }'
}

# After an earlier cycle the pulse line is HIGH, so pulling it down shows.
"$bin/pinhigh" 5 || true
SIMBOARD_VCD=$work/cycle.vcd SIMBOARD_INPUT='6=0*5,1' "$bin/kelvaro" 4 5 6 || true
# Unknown, the pulse an output (still HIGH), latch up, pulse down, sense up,
# pulse up.
expected='0,0,0
0,1,0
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
echo "waveforms: ok"
