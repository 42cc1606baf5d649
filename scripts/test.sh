#!/bin/sh
# SPDX-License-Identifier: ISC
# Installs what this machine lacks, then runs every suite: the host build on
# the simulated board, the armhf and arm64 builds under qemu, the sanitized
# build, bounded fuzzing, the reproducible-package check, and the style and
# static checks.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh" test

jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$jobs}"

# The cross suites' driver is the host build's, so sim comes first.
workflows="sim armhf arm64 asan fuzz"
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
	cmake --workflow --preset "$workflow"
	case $workflow in
	armhf | arm64) sh "$root/tests/genuine/summary.sh" "$root/build/$workflow/genuine" ;;
	esac
done
echo "== reproducible armhf package"
sh "$root/tests/reproducible_check.sh" "$root" armhf
echo "== hygiene"
"$root/scripts/hygiene.sh"
# "all suites passed" only if no case was skipped, else each one and why.
# shellcheck disable=SC2086 # one word per suite
sh "$root/tests/skipped.sh" "$root/build" $workflows
