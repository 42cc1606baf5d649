#!/bin/sh
# SPDX-License-Identifier: ISC
# A release whose source cannot be reached is skipped at once, and the reason
# names the source and the fetching tool's own error: git with no repository
# at a file:// path, git and npm against a closed port, git against a server
# that never answers, over http and over git:// (given up after 10 s, and
# tried once in a run however many callers or cells wait for it), and
# git's default, the WiringPi project's repository (which may be
# reachable); and a URL that starts with '-' runs nothing (refused, and "--"
# before it). library.sh runs alone, with no tarballs beside it. The case's timeout bounds each try.
# usage: unreachable_check.sh SOURCE_DIR WORK_DIR armhf|arm64
set -eu

[ $# -eq 3 ] || { echo "usage: unreachable_check.sh SOURCE_DIR WORK_DIR armhf|arm64" >&2; exit 2; }
source_dir=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
isa=$3

unset WIRINGPI_RELEASES WIRINGPI_SOURCE WIRINGPI_GIT
tree=$work/tree
rm -rf "$tree"
mkdir -p "$tree/project/tests/genuine"
cp "$source_dir/tests/genuine/library.sh" "$tree/project/tests/genuine/"
where="no tarball of it in $tree/shared/wiringpi"
commit=4639b7ac45ff87a9c2271a3d44f7fccb618c88ff
# Nothing listens on the discard port here.
closed=127.0.0.1:9

failed=0
# try NAME EXPECTED_START EXPECTED_PART VERSION [VAR=VALUE...]: library.sh
# exits 77 and its last line starts so and holds the part.
try() {
	name=$1 start=$2 part=$3 version=$4
	shift 4
	rm -rf "$work/cache-$name"
	status=0
	before=$(date +%s)
	env "$@" sh "$tree/project/tests/genuine/library.sh" "$version" "$isa" \
		"$work/cache-$name" >"$work/$name.out" 2>"$work/$name.err" || status=$?
	took=$(($(date +%s) - before))
	reason=$(tail -n 1 "$work/$name.err")
	case $status:$reason in
	"77:$start"*"$part"*) echo "$name: skipped after ${took} s: $reason" ;;
	*)
		cat "$work/$name.err" >&2
		echo "FAILED: $name: exit $status, '$reason'; expected 77, '$start...$part...'" >&2
		failed=1
		;;
	esac
}

try git-path "no wiringPi 3.14: $where, and git could not fetch $commit from file://$work/none.git: fatal: " \
	"$work/none.git" 3.14 WIRINGPI_GIT="file://$work/none.git"
try git-port "no wiringPi 3.14: $where, and git could not fetch $commit from http://$closed/WiringPi.git: fatal: " \
	"unable to access 'http://$closed/WiringPi.git/'" 3.14 WIRINGPI_GIT="http://$closed/WiringPi.git"
# A server that takes the connection and never answers.
if command -v python3 >/dev/null 2>&1; then
	# A port left from an earlier run must not be read before this one's.
	rm -f "$work/stall.port"
	python3 -c 'import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
time.sleep(int(sys.argv[1]))' 90 >"$work/stall.port" &
	listener=$!
	while [ ! -s "$work/stall.port" ] && kill -0 "$listener" 2>/dev/null; do sleep 0.1; done
	stalled=127.0.0.1:$(cat "$work/stall.port")
	try git-stall "no wiringPi 3.14: $where, and git could not fetch $commit from http://$stalled/WiringPi.git: fatal: " \
		"Operation too slow" 3.14 WIRINGPI_GIT="http://$stalled/WiringPi.git"
	# git:// has no curl: library.sh gives up when nothing arrives in 10 s.
	try git-stall-git "no wiringPi 3.14: $where, and git could not fetch $commit from git://$stalled/WiringPi.git: " \
		"no progress in 10 s" 3.14 WIRINGPI_GIT="git://$stalled/WiringPi.git"
	# Once per run: three callers at once on one cache, as the cells are,
	# try the dead source once; the two that waited skip at once, for the
	# same reason. A new run tries again.
	rm -rf "$work/cache-once" "$work/run-once"
	mkdir -p "$work/run-once"
	callers=
	for caller in 1 2 3; do
		(
			status=0
			WIRINGPI_GIT="git://$stalled/WiringPi.git" WIRINGPI_RUN_DIR=$work/run-once \
				sh "$tree/project/tests/genuine/library.sh" 3.14 "$isa" "$work/cache-once" \
				>/dev/null 2>"$work/once-$caller.err" || status=$?
			echo "$status" >"$work/once-$caller.status"
		) &
		callers="$callers $!"
	done
	# shellcheck disable=SC2086 # one word per caller
	wait $callers
	expected="77:no wiringPi 3.14: $where, and git could not fetch $commit from git://$stalled/WiringPi.git: no progress in 10 s"
	tried=$(cat "$work"/once-?.err | grep -c '^fetching wiringPi 3.14 ' || :)
	again=$(cat "$work"/once-?.err | grep -c "^not trying wiringPi 3.14 for $isa again: it could not be had earlier in this run\$" || :)
	outcomes=$(for caller in 1 2 3; do
		echo "$(cat "$work/once-$caller.status"):$(tail -n 1 "$work/once-$caller.err")"
	done | sort -u)
	if [ "$tried:$again:$outcomes" = "1:2:$expected" ]; then
		echo "once per run: 3 callers, 1 fetch, the same skip for each: ${expected#77:}"
	else
		cat "$work"/once-?.err >&2
		echo "FAILED: once per run: $tried fetches and $again skipped at once, ending '$outcomes'; expected 1, 2 and '$expected'" >&2
		failed=1
	fi
	rm -rf "$work/run-once"
	mkdir -p "$work/run-once"
	try once-new-run "no wiringPi 3.14: $where, and git could not fetch $commit from http://$closed/WiringPi.git: fatal: " \
		"unable to access" 3.14 WIRINGPI_GIT="http://$closed/WiringPi.git" WIRINGPI_RUN_DIR="$work/run-once"
	grep -q '^fetching wiringPi 3.14 ' "$work/once-new-run.err" ||
		{ echo "FAILED: once per run: a new run did not try again" >&2; failed=1; }
	rm -rf "$work/cache-once" "$work/run-once" "$work"/once-?.*
	# The cells of a run share that record: two cells of 3.14, at once, as
	# ctest runs them after genuine_setup, fetch once.
	cp "$source_dir/tests/genuine/cell.sh" "$source_dir/tests/genuine/summary.sh" \
		"$tree/project/tests/genuine/"
	rm -rf "$work/cells"
	sh "$tree/project/tests/genuine/summary.sh" clear "$work/cells"
	callers=
	for board in pi4dt pi5; do
		(
			status=0
			CI='' WIRINGPI_GIT="git://$stalled/WiringPi.git" sh "$tree/project/tests/genuine/cell.sh" \
				"$tree/project" "$work/cells" "$isa" 3.14 gpiomem "$board" \
				>"$work/cell-$board.out" 2>&1 || status=$?
			echo "$status" >"$work/cell-$board.status"
		) &
		callers="$callers $!"
	done
	# shellcheck disable=SC2086 # one word per cell
	wait $callers
	tried=$(cat "$work"/cell-*.out | grep -c '^fetching wiringPi 3.14 ' || :)
	outcomes=$(for board in pi4dt pi5; do
		echo "$(cat "$work/cell-$board.status"):$(tail -n 1 "$work/cell-$board.out")"
	done)
	why="no wiringPi 3.14: no tarball of it in $tree/shared/wiringpi, and git could not fetch $commit from git://$stalled/WiringPi.git: no progress in 10 s"
	expected="77:genuine wiringPi 3.14 gpiomem pi4dt ($isa) SKIPPED: $why
77:genuine wiringPi 3.14 gpiomem pi5 ($isa) SKIPPED: $why"
	if [ "$tried:$outcomes" = "1:$expected" ]; then
		echo "once per run, by cells: 2 cells, 1 fetch, both skipped: $why"
	elif [ "${CI:-}" != true ] && grep -q 'SKIPPED: qemu-[a-z0-9]* is not installed\|SKIPPED: no host C compiler' "$work"/cell-*.out; then
		echo "once per run, by cells: not tried: $(tail -n 1 "$work/cell-pi5.out")"
	else
		cat "$work"/cell-*.out >&2
		echo "FAILED: once per run, by cells: $tried fetches, ending '$outcomes'; expected 1, '$expected'" >&2
		failed=1
	fi
	rm -rf "$work/cells" "$work"/cell-*.*
	kill "$listener" 2>/dev/null || :
else
	echo "git-stall: not tried: no python3 here for a server that never answers"
fi
if command -v npm >/dev/null 2>&1; then
	try npm-port "no npm package: wiring-pi@2.2.1 could not be fetched: ECONNREFUSED, " \
		"$closed" 2.25 npm_config_registry="http://$closed/"
else
	try npm-none "no npm: npm is not installed" "" 2.25
fi

# A URL that starts with '-' is refused before git sees it; and were it not,
# "--" keeps git from taking it as an option (--upload-pack runs a command),
# shown by a copy of library.sh without the refusal. git_check.sh refuses it
# too. Nothing runs, with CI or without.
sed "/which git would take as an option: refused/d" "$tree/project/tests/genuine/library.sh" \
	>"$tree/project/tests/genuine/unguarded.sh"
if cmp -s "$tree/project/tests/genuine/unguarded.sh" "$tree/project/tests/genuine/library.sh"; then
	echo "FAILED: dash: library.sh has no refusal of a URL that starts with '-' to take out" >&2
	failed=1
fi
for ci in "" true; do
	for script in library.sh unguarded.sh git_check.sh; do
		marker=$work/ran-$script-$ci
		url="--upload-pack=touch $marker"
		rm -f "$marker"
		rm -rf "$work/cache-dash"
		status=0
		case $script in
		library.sh) set -- "$tree/project/tests/genuine/library.sh" 3.14 "$isa" "$work/cache-dash" ;;
		unguarded.sh) set -- "$tree/project/tests/genuine/unguarded.sh" 3.14 "$isa" "$work/cache-dash" ;;
		git_check.sh) set -- "$source_dir/tests/genuine/git_check.sh" "$source_dir" "$work/git-dash" "$isa" ;;
		esac
		CI=$ci WIRINGPI_GIT=$url sh "$@" >"$work/dash.out" 2>"$work/dash.err" || status=$?
		reason=$(tail -n 1 "$work/dash.err")
		refused="WIRINGPI_GIT='$url' starts with '-', which git would take as an option: refused"
		case $script in
		library.sh) expected="1:library.sh: $refused" ;;
		unguarded.sh) expected="77:no wiringPi 3.14: $where, and git could not fetch $commit from $url: fatal: strange pathname '$url' blocked" ;;
		git_check.sh) expected="1:FAILED: $refused" ;;
		esac
		if [ -e "$marker" ]; then
			echo "FAILED: dash: $script, CI='$ci': git ran the URL's command" >&2
			failed=1
		elif [ "$status:$reason" != "$expected" ]; then
			cat "$work/dash.err" >&2
			echo "FAILED: dash: $script, CI='$ci': '$status:$reason', not '$expected'" >&2
			failed=1
		else
			echo "dash: $script, CI='$ci': exit $status, ran nothing: $reason"
		fi
	done
done
rm -rf "$work/cache-dash" "$work/git-dash"

# The default: it says where it fetches from, whether that works or not.
status=0
sh "$tree/project/tests/genuine/library.sh" 3.14 "$isa" "$work/cache-default" \
	>"$work/default.out" 2>"$work/default.err" || status=$?
fetching="fetching wiringPi 3.14 ($commit) from https://github.com/WiringPi/WiringPi.git"
if { [ "$status" -eq 0 ] || [ "$status" -eq 77 ]; } && grep -qF "$fetching" "$work/default.err"; then
	echo "default: exit $status: $(tail -n 1 "$work/default.err")"
else
	cat "$work/default.err" >&2
	echo "FAILED: default: exit $status, with no '$fetching'" >&2
	failed=1
fi
exit "$failed"
