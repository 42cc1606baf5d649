#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs one open cycle, kelvaro 4 5 6, on the simulated board, with its GPIO
# calls traced on the terminal. Builds first when needed.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/sim
"$root/scripts/install-deps.sh" build
if [ ! -x "$build/bin/kelvaro" ]; then
	(cd "$root" && cmake --preset sim >/dev/null)
fi
cmake --build "$build" >/dev/null

export SIMBOARD_STATE="${SIMBOARD_STATE:-$build/try.state}"
echo "\$ kelvaro 4 5 6"
status=0
SIMBOARD_TRACE=- "$build/bin/kelvaro" 4 5 6 || status=$?
echo "exit status $status; the board now:"
"$build/bin/simboard" show
