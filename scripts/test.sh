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
skipped=
for workflow in sim armhf arm64 asan fuzz; do
	case $workflow in
	sim) echo "== sim: the host build on the simulated board" ;;
	armhf) echo "== armhf: under qemu-arm, and on the genuine wiringPi" ;;
	arm64) echo "== arm64: under qemu-aarch64, and on the genuine wiringPi" ;;
	asan) echo "== asan: the suite under AddressSanitizer and UBSan" ;;
	fuzz) echo "== fuzz: three fuzzers, 30 s each" ;;
	esac
	cmake --workflow --preset "$workflow"
	case $workflow in
	armhf | arm64)
		summary=$(sh "$root/tests/genuine/summary.sh" "$root/build/$workflow/genuine")
		echo "$summary"
		case $(echo "$summary" | head -n 1) in
		*skipped*) skipped="$skipped
$workflow: $(echo "$summary" | head -n 1)" ;;
		esac
		;;
	esac
done
echo "== reproducible armhf package"
sh "$root/tests/reproducible_check.sh" "$root" armhf
echo "== hygiene"
"$root/scripts/hygiene.sh"
if [ -n "$skipped" ]; then
	echo "== all suites ran, but not every genuine case:$skipped"
else
	echo "== all suites passed"
fi
