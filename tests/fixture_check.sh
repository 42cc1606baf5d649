#!/bin/sh
# SPDX-License-Identifier: ISC
# tests/fixture.sh, in real ctest runs of a small suite: a fixture's setup
# that skips (exit 77) makes the case that requires it skip too, with the
# setup's reason, on screen (skip_reasons.sh, as every ctest run here ends)
# and in the closing line of scripts/test.sh (skipped.sh), where the case
# would otherwise fail on what the setup never made; under CI the setup
# fails and the case never runs, and a reason left from an earlier run fails
# the case; a setup that passes lets the case run.
# usage: fixture_check.sh SOURCE_DIR WORK_DIR CMAKE CTEST
set -eu

[ $# -eq 4 ] || { echo "usage: fixture_check.sh SOURCE_DIR WORK_DIR CMAKE CTEST" >&2; exit 2; }
source_dir=$(cd "$1" && pwd)
rm -rf "$2"
mkdir -p "$2"
work=$(cd "$2" && pwd)
cmake=$3
ctest=$4
failed=0
fail() {
	echo "FAILED: $1" >&2
	failed=1
}

project=$work/project
mkdir -p "$project"
# The setup skips where $work/source is missing, and fails so under CI.
cat >"$project/setup.sh" <<END
if [ ! -d "$work/source" ]; then
	[ "\${CI:-}" != true ] || { echo "setup FAILED: no source, and CI allows no skip" >&2; exit 1; }
	echo "setup SKIPPED: no source in $work/source"
	exit 77
fi
: >"$work/made"
END
cat >"$project/needs.sh" <<END
cat "$work/made" || exit 1
echo "used what the setup made"
END
cat >"$project/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.25)
project(fixtures NONE)
enable_testing()
add_test(NAME setup COMMAND sh "$source_dir/tests/fixture.sh" setup "$project/build" made
  sh "$project/setup.sh")
add_test(NAME needs COMMAND sh "$source_dir/tests/fixture.sh" require "$project/build" made --
  sh "$project/needs.sh")
set_tests_properties(setup PROPERTIES FIXTURES_SETUP made SKIP_RETURN_CODE 77)
set_tests_properties(needs PROPERTIES FIXTURES_REQUIRED made SKIP_RETURN_CODE 77)
file(WRITE "\${CMAKE_BINARY_DIR}/CTestCustom.cmake"
  "set(CTEST_CUSTOM_POST_TEST [[sh \\"$source_dir/tests/skip_reasons.sh\\" Testing/Temporary]])\\n")
END
"$cmake" -S "$project" -B "$project/build" >"$work/configure.log" 2>&1 ||
	{ cat "$work/configure.log" >&2; exit 1; }

# run NAME [CI]: one ctest run of the suite, its results in NAME/.
run() {
	mkdir -p "$work/$1"
	status=0
	(cd "$project/build" && env -u CI ${2:+CI=true} "$ctest" --output-junit "$work/$1/ctest-results.xml" \
		>"$work/$1.out" 2>&1) || status=$?
}

# Skipped, with the setup's reason.
run skipped
[ "$status" -eq 0 ] || fail "a skipped setup: ctest exited $status"
reason="no source in $work/source"
grep -qxF "  needs: the made fixture was skipped: $reason" "$work/skipped.out" ||
	fail "a skipped setup: the case's reason is not on screen: $(cat "$work/skipped.out")"
closing=$(sh "$source_dir/tests/skipped.sh" "$work" skipped)
expected="== all suites ran, but 2 cases were skipped:
  skipped setup: $reason
  skipped needs: the made fixture was skipped: $reason"
[ "$closing" = "$expected" ] || fail "a skipped setup: the closing line is
$closing
not
$expected"

# Under CI the setup fails, the case never runs, and the run fails.
run ci ci
[ "$status" -ne 0 ] || fail "under CI, a setup that could not run: ctest passed"
closing=$(sh "$source_dir/tests/skipped.sh" "$work" ci)
case $closing in
"== not all suites passed:"*"ci setup: failed"*) ;;
*) fail "under CI, a setup that could not run: the closing line is $closing" ;;
esac
grep -q "needs.*Not Run\|needs.*\*\*\*Not Run" "$work/ci.out" ||
	fail "under CI, the case ran though its setup failed: $(cat "$work/ci.out")"
# A reason left behind by an earlier run fails the case under CI.
echo "an earlier run's reason" >"$project/build/fixtures/made"
status=0
CI=true sh "$source_dir/tests/fixture.sh" require "$project/build" made -- true >"$work/stale.out" 2>&1 || status=$?
if [ "$status" -ne 1 ] || ! grep -q "FAILED: the made fixture was skipped: an earlier run's reason" "$work/stale.out"; then
	fail "under CI, a skipped fixture's case: exit status $status, $(cat "$work/stale.out")"
fi

# With its source, the setup passes, its reason is gone and the case runs.
mkdir "$work/source"
run passed
[ "$status" -eq 0 ] || fail "a setup that passed: ctest exited $status: $(cat "$work/passed.out")"
[ ! -e "$project/build/fixtures/made" ] || fail "a setup that passed left a reason to skip"
closing=$(sh "$source_dir/tests/skipped.sh" "$work" passed)
[ "$closing" = "== all suites passed" ] || fail "a setup that passed: the closing line is $closing"

[ "$failed" -eq 0 ] || exit 1
echo "fixtures: a skipped setup skips its cases with its reason, and fails under CI"
