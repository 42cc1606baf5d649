#!/bin/sh
# SPDX-License-Identifier: ISC
# The closing line of scripts/test.sh, from the results of real ctest runs of
# small suites: one where every case passes; one with a skipped genuine cell
# (a reason with the characters XML escapes), a skipped booted board of a name
# the line does not know, and a skip that gives no "SKIPPED:" line; one with
# a failure; and one that left no results; and steps that failed or never
# ran. And scripts/test.sh closes so on the results of each suite it runs,
# which their test presets write, on every path: a suite that fails, a step
# that fails, and a run that is stopped.
# usage: skipped_check.sh SOURCE_DIR WORK_DIR CMAKE CTEST
set -eu

[ $# -eq 4 ] || { echo "usage: skipped_check.sh SOURCE_DIR WORK_DIR CMAKE CTEST" >&2; exit 2; }
source_dir=$(cd "$1" && pwd)
rm -rf "$2"
mkdir -p "$2"
work=$(cd "$2" && pwd)
cmake=$3
ctest=$4

project=$work/project
mkdir -p "$project"
cat >"$project/pass.sh" <<'EOF'
echo "all good"
EOF
cat >"$project/npm.sh" <<'EOF'
echo "fetching wiring-pi@2.2.1 (giving up after 15 s)" >&2
echo "genuine wiringPi 2.25 mem pi2 (armhf) SKIPPED: no npm package: wiring-pi@2.2.1 could not be fetched: E404, 404 Not Found - GET <here> & \"there\" 'x'"
exit 77
EOF
cat >"$project/board.sh" <<'EOF'
echo "booting"
echo "fullsystem raspi3b SKIPPED: qemu-system-aarch64 is not installed"
exit 77
EOF
cat >"$project/quiet.sh" <<'EOF'
echo "first words"
echo "last words"
echo
exit 77
EOF
cat >"$project/fails.sh" <<'EOF'
echo "genuine wiringPi 3.14 mem pi5 (arm64) SKIPPED: an earlier word"
exit 1
EOF
# GoogleTest's words for a skipped case and for a failed one, exit 0 and 1.
cat >"$project/gtest-skips.sh" <<'EOF'
printf '%s\n' "[ RUN      ] Board.NeedsRoot" "./tests/simboard/x_tests.cpp:12: Skipped" \
	"needs root, to make files of another user's" "" "[  SKIPPED ] Board.NeedsRoot (0 ms)" \
	"[  PASSED  ] 0 tests." "[  SKIPPED ] 1 test, listed below:" "[  SKIPPED ] Board.NeedsRoot"
EOF
cat >"$project/gtest-fails.sh" <<'EOF'
printf '%s\n' "[ RUN      ] Board.Fails" "./tests/simboard/x_tests.cpp:20: Failure" \
	"Skipped" "[  FAILED  ] Board.Fails (0 ms)" "genuine SKIPPED: not a skip"
exit 1
EOF
cat >"$project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(closing NONE)
enable_testing()
include(${KELVARO_SOURCE}/cmake/SkipReasons.cmake)
kelvaro_skip_reasons(${KELVARO_SOURCE})
add_test(NAME pass COMMAND sh ${CMAKE_SOURCE_DIR}/pass.sh)
if(SUITE STREQUAL "skips")
  add_test(NAME genuine_2.25_mem_pi2 COMMAND sh ${CMAKE_SOURCE_DIR}/npm.sh)
  add_test(NAME fullsystem_raspi3b_other COMMAND sh ${CMAKE_SOURCE_DIR}/board.sh)
  add_test(NAME quiet COMMAND sh ${CMAKE_SOURCE_DIR}/quiet.sh)
  add_test(NAME Board.NeedsRoot COMMAND sh ${CMAKE_SOURCE_DIR}/gtest-skips.sh)
  set_tests_properties(genuine_2.25_mem_pi2 fullsystem_raspi3b_other quiet
    PROPERTIES SKIP_RETURN_CODE 77)
  set_tests_properties(fullsystem_raspi3b_other PROPERTIES LABELS fullsystem)
  set_tests_properties(Board.NeedsRoot PROPERTIES
    SKIP_REGULAR_EXPRESSION "${KELVARO_GTEST_SKIP}")
elseif(SUITE STREQUAL "fails")
  add_test(NAME broken COMMAND sh ${CMAKE_SOURCE_DIR}/fails.sh)
  add_test(NAME Board.Fails COMMAND sh ${CMAKE_SOURCE_DIR}/gtest-fails.sh)
  set_tests_properties(broken PROPERTIES SKIP_RETURN_CODE 77)
  set_tests_properties(Board.Fails PROPERTIES
    SKIP_REGULAR_EXPRESSION "${KELVARO_GTEST_SKIP}")
endif()
EOF
# Each as a user runs it by hand: no CI, and ctest's own output.
for suite in passes skips fails; do
	"$cmake" -S "$project" -B "$work/build/$suite" -DSUITE=$suite -DKELVARO_SOURCE="$source_dir" \
		>"$work/$suite.cmake.log" 2>&1
	env -u CI "$ctest" --test-dir "$work/build/$suite" -j 1 --output-junit ctest-results.xml \
		>"$work/$suite.log" 2>&1 || [ "$suite" = fails ]
done

failed=0
# ctest's own output gives each skip's reason after its list of the cases
# that did not run; a case that failed is not among them, whatever it said.
reasons=$(sed -n '/^Skipped, and why:$/,$p' "$work/skips.log")
expected="Skipped, and why:
  genuine_2.25_mem_pi2: no npm package: wiring-pi@2.2.1 could not be fetched: E404, 404 Not Found - GET <here> & \"there\" 'x'
  fullsystem_raspi3b_other: qemu-system-aarch64 is not installed
  Board.NeedsRoot: needs root, to make files of another user's"
if [ "$reasons" != "$expected" ]; then
	cat "$work/skips.log" >&2
	printf 'FAILED: ctest by hand gives the reasons:\n%s\nnot:\n%s\n' "$reasons" "$expected" >&2
	failed=1
fi
grep -q 'Board\.NeedsRoot \.*\*\*\*Skipped' "$work/skips.log" ||
	{ cat "$work/skips.log" >&2; echo "FAILED: ctest does not report a GoogleTest skip as skipped" >&2; failed=1; }
for case in broken Board.Fails; do
	grep -q "$case \\.*\\*\\*\\*Failed" "$work/fails.log" ||
		{ cat "$work/fails.log" >&2; echo "FAILED: ctest does not report $case as failed" >&2; failed=1; }
done
! grep -q '^Skipped, and why:$' "$work/fails.log" ||
	{ cat "$work/fails.log" >&2; echo "FAILED: a failed case is given as skipped" >&2; failed=1; }
! grep -q '^Skipped, and why:$' "$work/passes.log" ||
	{ cat "$work/passes.log" >&2; echo "FAILED: a run with no skip gives reasons" >&2; failed=1; }

# expect SUITES EXPECTED: the closing text for those suites.
expect() {
	# shellcheck disable=SC2086 # one word per suite
	actual=$(sh "$source_dir/tests/skipped.sh" "$work/build" $1)
	if [ "$actual" != "$2" ]; then
		printf 'FAILED: for %s:\n%s\nnot:\n%s\n' "$1" "$actual" "$2" >&2
		failed=1
	fi
}
expect "passes" "== all suites passed"
expect "passes skips" "== all suites ran, but 4 cases were skipped:
  skips genuine_2.25_mem_pi2: no npm package: wiring-pi@2.2.1 could not be fetched: E404, 404 Not Found - GET <here> & \"there\" 'x'
  skips fullsystem_raspi3b_other: qemu-system-aarch64 is not installed
  skips quiet: last words
  skips Board.NeedsRoot: needs root, to make files of another user's"
expect "skips passes" "== all suites ran, but 4 cases were skipped:
  skips genuine_2.25_mem_pi2: no npm package: wiring-pi@2.2.1 could not be fetched: E404, 404 Not Found - GET <here> & \"there\" 'x'
  skips fullsystem_raspi3b_other: qemu-system-aarch64 is not installed
  skips quiet: last words
  skips Board.NeedsRoot: needs root, to make files of another user's"
expect "passes fails" "== not all suites passed:
  fails broken: failed
  fails Board.Fails: failed"
expect "passes missing" "== not all suites passed:
  missing: no test results in $work/build/missing/ctest-results.xml"
# Steps that failed or never ran: the line names what ran, failed and never
# ran, and a step without ctest results that passed is no fault.
expect "passes reproducible=passed" "== all suites passed"
expect "passes fails=failed hygiene=failed arm64=notrun asan=notrun" "== not all suites passed (ran: passes fails hygiene; failed: fails hygiene; never ran: arm64 asan):
  fails broken: failed
  fails Board.Fails: failed
  hygiene: failed"
expect "passes=failed skips" "== not all suites passed (ran: passes skips; failed: passes; never ran: none):
  passes: failed, though no case did (see its output)
  skips genuine_2.25_mem_pi2: no npm package: wiring-pi@2.2.1 could not be fetched: E404, 404 Not Found - GET <here> & \"there\" 'x'
  skips fullsystem_raspi3b_other: qemu-system-aarch64 is not installed
  skips quiet: last words
  skips Board.NeedsRoot: needs root, to make files of another user's"

# scripts/test.sh reads the results of every suite it runs, which each
# suite's test preset writes.
cat >"$work/presets.cmake" <<'EOF'
file(READ ${PRESETS} json)
string(JSON count LENGTH "${json}" testPresets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${json}" testPresets ${i} name)
  string(JSON file ERROR_VARIABLE none GET "${json}" testPresets ${i} output outputJUnitFile)
  message("${name} ${file}")
endforeach()
EOF
presets=$("$cmake" -DPRESETS="$source_dir/CMakePresets.json" -P "$work/presets.cmake" 2>&1)
workflows=$(sed -n 's/^workflows="\(.*\)"$/\1/p' "$source_dir/scripts/test.sh")
[ -n "$workflows" ] || { echo "FAILED: no workflows= line in scripts/test.sh" >&2; failed=1; }
for suite in $workflows; do
	echo "$presets" | grep -qx "$suite ctest-results.xml" ||
		{ echo "FAILED: the test preset $suite does not write ctest-results.xml: $presets" >&2; failed=1; }
done

# scripts/test.sh itself, in a copy of the tree whose steps are stubs and
# whose cmake leaves one of the results above: it closes on every path,
# runs every suite when one fails, and fails then, through .ci/run too.
fake=$work/root
mkdir -p "$fake/scripts" "$fake/tests/genuine" "$fake/.ci" "$fake/bin"
cp "$source_dir/scripts/test.sh" "$fake/scripts/"
cp "$source_dir/.ci/run" "$fake/.ci/"
cp "$source_dir/tests/skipped.sh" "$fake/tests/"
for stub in scripts/install-deps.sh:install scripts/hygiene.sh:hygiene \
	tests/reproducible_check.sh:reproducible; do
	# shellcheck disable=SC2016 # expanded by the stub
	printf 'echo "%s" >>"$STUB_LOG"\ncase " $STUB_FAIL " in *" %s "*) exit 1 ;; esac\n' \
		"${stub#*:}" "${stub#*:}" >"$fake/${stub%%:*}"
	chmod +x "$fake/${stub%%:*}"
done
echo 'echo "genuine wiringPi: (stub)"' >"$fake/tests/genuine/summary.sh"
# cmake --workflow --preset SUITE: SUITE's results are those of the suite
# "fails" where STUB_FAIL names it, else "passes"; "stop" ends test.sh.
cat >"$fake/bin/cmake" <<EOF2
#!/bin/sh
suite=\$3
echo "\$suite" >>"\$STUB_LOG"
mkdir -p "$fake/build/\$suite"
case " \$STUB_STOP " in *" \$suite "*) kill -TERM \$PPID; exit 1 ;; esac
case " \$STUB_FAIL " in
*" \$suite "*) cp "$work/build/fails/ctest-results.xml" "$fake/build/\$suite/"; exit 1 ;;
esac
cp "$work/build/passes/ctest-results.xml" "$fake/build/\$suite/"
EOF2
chmod +x "$fake/bin/cmake"
all="install sim armhf arm64 asan fuzz reproducible hygiene"
# run NAME COMMAND FAIL STOP STATUS STEPS CLOSING: COMMAND, with those steps
# failing or stopping it, exits STATUS, runs STEPS and closes with CLOSING.
run() {
	status=0
	: >"$work/steps"
	STUB_LOG=$work/steps STUB_FAIL=$3 STUB_STOP=$4 PATH=$fake/bin:$PATH \
		sh "$fake/$2" >"$work/run.out" 2>"$work/run.err" || status=$?
	# The steps that run beside the suites start once sim is done and may
	# log at any point after it: held to that, then compared after the rest.
	steps=$(grep -vx -e reproducible -e hygiene "$work/steps" | tr '\n' ' ')
	for beside in reproducible hygiene; do
		case " $6 " in
		*" $beside "*) if grep -qx "$beside" "$work/steps"; then steps="$steps$beside "; fi ;;
		esac
	done
	if awk '$0 == "sim" { sim = NR } ($0 == "reproducible" || $0 == "hygiene") && !sim { early = 1 }
		END { exit !early }' "$work/steps"; then
		echo "FAILED: $1: a step beside the suites started before sim: $(tr '\n' ' ' <"$work/steps")" >&2
		failed=1
	fi
	closing=$(sed -n '/^== \(all\|not\)/,$p' "$work/run.out")
	if [ "$status:${steps% }" != "$5:$6" ] || [ "$closing" != "$7" ]; then
		cat "$work/run.out" "$work/run.err" >&2
		printf 'FAILED: %s: exit %s, steps %s, closing:\n%s\nnot: exit %s, steps %s, closing:\n%s\n' \
			"$1" "$status" "$steps" "$closing" "$5" "$6" "$7" >&2
		failed=1
	fi
}
run "all pass" scripts/test.sh "" "" 0 "$all" "== all suites passed"
run "armhf fails, under .ci/run" .ci/run armhf "" 1 "$all" \
	"== not all suites passed (ran: $all; failed: armhf; never ran: none):
  armhf broken: failed
  armhf Board.Fails: failed"
run "hygiene fails" scripts/test.sh hygiene "" 1 "$all" \
	"== not all suites passed (ran: $all; failed: hygiene; never ran: none):
  hygiene: failed"
run "install fails" scripts/test.sh install "" 1 install \
	"== not all suites passed (ran: install; failed: install; never ran: sim armhf arm64 asan fuzz reproducible hygiene):
  install: failed"
run "stopped in arm64" scripts/test.sh "" arm64 143 "install sim armhf arm64" \
	"== not all suites passed (ran: install sim armhf; failed: none; never ran: arm64 asan fuzz reproducible hygiene)"
[ "$failed" -ne 0 ] || echo "the closing line names every case that was skipped, and why"
exit "$failed"
