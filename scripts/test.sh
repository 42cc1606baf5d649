#!/bin/sh
# SPDX-License-Identifier: ISC
# Installs what this machine lacks, then runs every suite: the host build on
# the simulated board, the armhf and arm64 builds under qemu, the sanitized
# build, bounded fuzzing, the reproducible-package check, and the style and
# static checks. A suite that fails does not stop the others; the closing
# line comes on every path, and the exit status is a failure if any step
# failed or never ran. The reproducible check and the style checks run
# beside the later suites, at the lowest priority, on what their cases
# leave of the cores (a case waiting on an emulated board leaves much);
# their output comes after the suites'.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The cross suites' driver is the host build's, so sim comes first.
workflows="sim armhf arm64 asan fuzz"
steps="install $workflows reproducible hygiene"
# What the closing line reads: each step that ran, as NAME (a ctest suite
# that passed its step) or NAME=passed|failed, and the rest as NAME=notrun.
done=
left=$steps
failed=0
# The steps run beside the suites: each one's process group, and its output.
beside=
output=$(mktemp -d)
closing() {
	status=$?
	trap - EXIT
	for group in $beside; do
		kill -TERM -- "-$group" 2>/dev/null || :
	done
	rm -rf "$output"
	items=$done
	for step in $left; do
		items="$items $step=notrun"
	done
	# "all suites passed" only if no case was skipped, else each one and why.
	# shellcheck disable=SC2086 # one word per step
	sh "$root/tests/skipped.sh" "$root/build" $items || status=1
	[ "$status" -ne 0 ] || { [ "$failed" -eq 0 ] && [ -z "$left" ]; } || status=1
	exit "$status"
}
trap closing EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# finished STEP ITEM: STEP is done, and the closing line reads it as ITEM.
finished() {
	done="$done $2"
	left=$(echo "$left" | tr ' ' '\n' | grep -vx "$1" | tr '\n' ' ')
	left=${left% }
	case $2 in *=failed) failed=1 ;; esac
}

if "$root/scripts/install-deps.sh" test; then
	finished install install=passed
else
	finished install install=failed
	# Without what the suites need, none of them can run.
	exit 1
fi

jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$jobs}"

# beside STEP COMMAND...: starts COMMAND at the lowest priority, in a session
# and process group of its own (for the closing line to end it), its output
# kept for later; sets STEP_pid. Where the kernel groups each session's
# processes for the scheduler (autogroup), the new session's group gets the
# lowest priority too, or it would have as much of the cores as the suites.
beside() {
	step=$1
	shift
	# shellcheck disable=SC2016 # expanded by the inner shell
	setsid sh -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null || :; exec nice -n 19 "$@"' \
		"$step" "$@" >"$output/$step" 2>&1 </dev/null &
	eval "${step}_pid=\$!"
	beside="$beside $!"
}
# joined STEP: waits for STEP, prints its output, and records how it ended.
joined() {
	status=0
	eval "wait \"\$${1}_pid\"" || status=$?
	cat "$output/$1"
	if [ "$status" -eq 0 ]; then
		finished "$1" "$1=passed"
	else
		finished "$1" "$1=failed"
	fi
}

for workflow in $workflows; do
	case $workflow in
	sim) echo "== sim: the host build on the simulated board" ;;
	armhf) echo "== armhf: under qemu-arm, and on the genuine wiringPi" ;;
	arm64) echo "== arm64: under qemu-aarch64, and on the genuine wiringPi" ;;
	asan) echo "== asan: the suite under AddressSanitizer and UBSan" ;;
	fuzz) echo "== fuzz: three fuzzers, 30 s each" ;;
	esac
	# Each test preset leaves its results here, for the closing line.
	rm -f "$root/build/$workflow/ctest-results.xml"
	if cmake --workflow --preset "$workflow"; then
		finished "$workflow" "$workflow"
	else
		finished "$workflow" "$workflow=failed"
	fi
	case $workflow in
	armhf | arm64) sh "$root/tests/genuine/summary.sh" "$root/build/$workflow/genuine" || : ;;
	# The style checks read the host build's compile commands.
	sim)
		beside reproducible sh "$root/tests/reproducible_check.sh" "$root" armhf
		beside hygiene "$root/scripts/hygiene.sh"
		;;
	esac
done
echo "== reproducible armhf package"
joined reproducible
echo "== hygiene"
joined hygiene
