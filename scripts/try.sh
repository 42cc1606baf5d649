#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs two open cycles, kelvaro 4 5 6, on the simulated board: one where the
# sense line settles and one where the read budget is spent. Each shows its
# GPIO calls and a timing diagram of what it recorded. Builds first when
# needed, and installs man-db, since it ends by pointing at the man pages.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/sim
"$root/scripts/install-deps.sh" try
if [ ! -f "$build/CMakeCache.txt" ]; then
	echo "configuring build/sim"
	(cd "$root" && cmake --preset sim >/dev/null)
fi
echo "building kelvaro, pinlow, pinhigh, their man pages and the simulated board"
cmake --build "$build" --target kelvaro pinlow pinhigh manpages simboard >/dev/null

work=$build/try
mkdir -p "$work"
export SIMBOARD_STATE="${SIMBOARD_STATE:-$work/board.state}"
export PATH="$build/bin:$PATH"
simboard reset

# cycle EXPLANATION INPUT: one cycle, traced on stdout, then its diagram.
cycle() {
	echo
	echo "$1"
	# The pulse line starts HIGH, as an earlier cycle leaves it.
	pinhigh 5 || true # exits 1, as it always does
	echo "\$ SIMBOARD_INPUT='$2' kelvaro 4 5 6"
	status=0
	# The trace goes to stderr, and stderr to stdout, so that it stays in
	# order in a pipe or a file.
	SIMBOARD_INPUT=$2 SIMBOARD_TRACE=- SIMBOARD_VCD=$work/cycle.vcd \
		kelvaro 4 5 6 2>&1 || status=$?
	echo "exit status $status (always 1). Latch 4, pulse 5, sense 6:"
	simboard wave "$work/cycle.vcd"
}

cycle "1. The sense line settles: it reads LOW 500000 times, then HIGH; ten
   HIGH reads in a row end the wait, and the pulse line goes HIGH again." \
	'6=0*500000,1'
cycle "2. The sense line never settles: after 20000001 reads (x20000001, the
   budget of 20000000 and one) the wait ends anyway, the same way." \
	'6=0'

echo
echo "The board now (simboard show):"
simboard show
echo
echo "To go on, with the same board:"
echo "  export PATH=\"$build/bin:\$PATH\" SIMBOARD_STATE=\"$SIMBOARD_STATE\""
echo "  man -l $build/man/kelvaro.1"
