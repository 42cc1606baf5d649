#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds the tools the way a board does, against an installed wiringPi: here
# the simulated board, installed into a prefix laid out like the real one.
# usage: board_path.sh SOURCE_DIR SIM_BUILD_DIR
set -eu

source_dir=$1
sim_build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$sim_build" --component simboard --prefix "$work/wiringpi" >/dev/null
for file in include/wiringPi.h lib/libwiringPi.so; do
	[ -f "$work/wiringpi/$file" ] || { echo "no $file in the wiringPi prefix" >&2; exit 1; }
done

cmake -S "$source_dir" --preset board -B "$work/board" \
	-DCMAKE_PREFIX_PATH="$work/wiringpi" >"$work/configure.log"
cmake --build "$work/board" >"$work/build.log" ||
	{ cat "$work/build.log" >&2; exit 1; }

status=0
SIMBOARD_STATE=$work/state SIMBOARD_TRACE=$work/trace SIMBOARD_INPUT=6=1 \
	"$work/board/bin/kelvaro" 4 5 6 >"$work/out" 2>&1 || status=$?
expected='wiringPiSetup
pinMode 4 OUTPUT
pinMode 5 OUTPUT
pinMode 6 INPUT
digitalWrite 4 HIGH
digitalWrite 5 LOW
digitalRead 6 HIGH x10
digitalWrite 5 HIGH'
[ "$status" -eq 1 ] || { echo "kelvaro exited $status, not 1" >&2; exit 1; }
[ ! -s "$work/out" ] || { echo "kelvaro printed:" >&2; cat "$work/out" >&2; exit 1; }
[ "$(cat "$work/trace")" = "$expected" ] ||
	{ echo "unexpected trace:" >&2; cat "$work/trace" >&2; exit 1; }

# The default install holds the programs and their pages, never the
# simulated board, and the programs carry no RUNPATH. The install target
# relinks what the build tree linked with one.
for tree in "$work/board" "$sim_build"; do
	rm -rf "$work/installed"
	DESTDIR=$work/installed cmake --build "$tree" --target install >/dev/null
	prefix=$work/installed$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$tree/CMakeCache.txt")
	installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sort | tr '\n' ' ')
	case $installed in
	*wiringPi* | *simboard*)
		echo "the install from $tree holds the simulated board: $installed" >&2
		exit 1
		;;
	esac
	for program in kelvaro pinlow pinhigh; do
		[ -x "$prefix/bin/$program" ] ||
			{ echo "the install from $tree lacks bin/$program" >&2; exit 1; }
		if readelf -dW "$prefix/bin/$program" | grep -Eq '\((RPATH|RUNPATH)\)'; then
			echo "the installed $program from $tree has an RPATH" >&2
			exit 1
		fi
	done
done

# With no wiringPi to be found, configuring says so and names the way out.
if cmake -S "$source_dir" --preset board -B "$work/none" \
	-DCMAKE_PREFIX_PATH="$work/empty" >"$work/none.log" 2>&1; then
	echo "configured with no wiringPi installed" >&2
	exit 1
fi
if ! grep -q 'wiringPi is not installed' "$work/none.log" ||
	! grep -q 'cmake --preset sim' "$work/none.log"; then
	cat "$work/none.log" >&2
	exit 1
fi
echo "board build against $work/wiringpi: ok"
