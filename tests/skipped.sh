#!/bin/sh
# SPDX-License-Identifier: ISC
# The closing line of scripts/test.sh, from each suite's ctest results
# (BUILD_ROOT/SUITE/ctest-results.xml, which the test presets write): "all
# suites passed" only when every step ran and passed and no case of any
# suite was skipped; otherwise every skipped case with its reason, the text
# after "SKIPPED: " in its output (or GoogleTest's message after "Skipped",
# or its last line), every failed case, and every suite that left no
# results. Where a step failed or never ran, the
# line first names the steps that ran, that failed and that never ran.
# Each ITEM is a step: SUITE, a ctest suite whose step passed, or
# NAME=passed|failed|notrun, whose results are read where it left some.
# usage: skipped.sh BUILD_ROOT ITEM...
set -eu

[ $# -ge 2 ] || { echo "usage: skipped.sh BUILD_ROOT ITEM..." >&2; exit 2; }
root=$1
shift

list=
skipped=0
broken=0
ran=
stepfailed=
notrun=
for item in "$@"; do
	suite=${item%%=*}
	case $item in
	*=notrun)
		notrun="$notrun $suite"
		continue
		;;
	*=failed)
		ran="$ran $suite"
		stepfailed="$stepfailed $suite"
		;;
	*=passed) ran="$ran $suite" ;;
	*=*) echo "skipped.sh: no such state of a step: $item" >&2 && exit 2 ;;
	*) ran="$ran $suite" ;;
	esac
	results=$root/$suite/ctest-results.xml
	if [ ! -f "$results" ]; then
		case $item in
		*=failed) list="$list
  $suite: failed" ;;
		*=passed) ;;
		*) list="$list
  $suite: no test results in $results" ;;
		esac
		case $item in *=passed) ;; *) broken=$((broken + 1)) ;; esac
		continue
	fi
	# One line per case that did not pass: "SUITE NAME: REASON".
	cases=$(awk -v suite="$suite" '
		function text(s) {
			gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
			gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
			return s
		}
		/^[ \t]*<testcase / {
			name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
			status = $0; sub(/.* status="/, "", status); sub(/".*/, "", status)
			reason = ""; last = ""; gtest = ""; after = 0; out = 0
		}
		/<system-out>/ { out = 1; sub(/.*<system-out>/, "") }
		out {
			line = $0; sub(/<\/system-out>.*/, "", line)
			if (line ~ /SKIPPED: /) { reason = line; sub(/.*SKIPPED: /, "", reason) }
			# GoogleTest gives its reason on the line after "FILE:LINE: Skipped".
			if (after) { gtest = line; after = 0 }
			if (line ~ /: Skipped$/) after = 1
			if (line ~ /[^ \t]/) last = line
			if ($0 ~ /<\/system-out>/) out = 0
		}
		/<\/testcase>/ {
			if (status == "notrun" || status == "disabled") {
				if (reason == "") reason = gtest
				if (reason == "") reason = (last == "") ? "no reason given" : last
				printf "skipped %s %s: %s\n", suite, text(name), text(reason)
			} else if (status == "fail") {
				printf "failed %s %s: failed\n", suite, text(name)
			}
		}' "$results")
	case $item in
	*=failed)
		# A step that failed though none of its cases did: its build or
		# another of its steps.
		echo "$cases" | grep -q '^failed ' || cases="$cases${cases:+
}failed $suite: failed, though no case did (see its output)"
		;;
	esac
	[ -n "$cases" ] || continue
	skipped=$((skipped + $(echo "$cases" | grep -c '^skipped ' || :)))
	broken=$((broken + $(echo "$cases" | grep -c '^failed ' || :)))
	list="$list
$(echo "$cases" | sed 's/^[a-z]* /  /')"
done

# names WORDS: the words, or "none".
names() {
	# shellcheck disable=SC2086 # one word per step
	set -- $1
	[ $# -gt 0 ] || set -- none
	echo "$*"
}
if [ -n "$stepfailed$notrun" ]; then
	steps=" (ran: $(names "$ran"); failed: $(names "$stepfailed"); never ran: $(names "$notrun"))"
	echo "== not all suites passed$steps${list:+:}$list"
elif [ -z "$list" ]; then
	echo "== all suites passed"
elif [ "$broken" -gt 0 ]; then
	echo "== not all suites passed:$list"
elif [ "$skipped" -eq 1 ]; then
	echo "== all suites ran, but 1 case was skipped:$list"
else
	echo "== all suites ran, but $skipped cases were skipped:$list"
fi
