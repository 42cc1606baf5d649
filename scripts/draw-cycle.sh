#!/bin/sh
# SPDX-License-Identifier: ISC
# Records one `kelvaro 4 5 6` cycle on a scratch simulated board and draws
# it: OUT_DIR/cycle.vcd and OUT_DIR/cycle.svg. The guide's picture is made
# so, with OUT_DIR docs/images; only its times differ from run to run. Given
# a RECORDING, it draws that one instead, as the guide's picture is drawn.
# usage: draw-cycle.sh BIN_DIR OUT_DIR [RECORDING]
set -eu

bin=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SIMBOARD_STATE="$work/board.state"
unset SIMBOARD_TRACE SIMBOARD_INPUT SIMBOARD_READ_NS SIMBOARD_SETUP SIMBOARD_VCD

if [ $# -gt 2 ]; then
	cp "$3" "$work/cycle.vcd"
else
	# The pulse line HIGH beforehand, as the boot unit leaves it, so that its
	# fall shows; the sense line bounces HIGH for three reads, too few,
	# before it holds.
	"$bin/simboard" reset
	"$bin/pinhigh" 5 || true
	SIMBOARD_VCD=$work/cycle.vcd SIMBOARD_INPUT='6=0*50000,1*3,0*50000,1' \
		"$bin/kelvaro" 4 5 6 || true
fi
# The picture's description tells a screen reader what the pulse line's LOW
# means.
"$bin/simboard" wave --svg --low 'pin5=the pulse line, open: the turnstile turns' \
	"$work/cycle.vcd" >"$work/cycle.svg"
cp "$work/cycle.vcd" "$work/cycle.svg" "$out/"
