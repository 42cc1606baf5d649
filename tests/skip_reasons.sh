#!/bin/sh
# SPDX-License-Identifier: ISC
# Run by ctest after its cases (CTestCustom.cmake): from ctest's log of the
# run, LastTest.log.tmp in LOG_DIR, one line per case that was skipped and
# why: the text after "SKIPPED: " on its last line (a case that exited with
# its SKIP_RETURN_CODE) or, for a GoogleTest case, the message after its
# "Skipped". A case that failed is never listed, whatever it printed.
# usage: skip_reasons.sh LOG_DIR
set -eu

[ $# -eq 1 ] || { echo "usage: skip_reasons.sh LOG_DIR" >&2; exit 2; }
# The run's own log, which ctest renames LastTest.log when it is done: an
# older run's is never read.
log=$1/LastTest.log.tmp
[ -f "$log" ] || exit 0
awk '
	/^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
	/^Output:$/ { out = -1; last = ""; gtest = ""; after = 0; next }
	out == -1 && /^-+$/ { out = 1; next }
	out == 1 && /^<end of output>$/ { out = 0; next }
	out == 1 {
		if (after) { gtest = $0; after = 0 }
		if ($0 ~ /: Skipped$/) after = 1
		if ($0 ~ /[^ \t]/) last = $0
		next
	}
	/^Test Passed\.$/ { verdict = "passed"; next }
	/^Skip regular expression found in output\./ { verdict = "regex"; next }
	/^Test Failed\.$/ || /^Test Fail Reason:$/ { verdict = "failed"; next }
	/^"[^"]*" end time: / {
		reason = ""
		if (verdict == "regex" && gtest != "") reason = gtest
		else if (verdict != "failed" && last ~ /SKIPPED: /) { reason = last; sub(/.*SKIPPED: /, "", reason) }
		if (reason != "") {
			if (!count++) print "Skipped, and why:"
			printf "  %s: %s\n", name, reason
		}
		verdict = ""; last = ""; gtest = ""
	}' "$log"
