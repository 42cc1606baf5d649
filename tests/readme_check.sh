#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs the documentation's `sh` blocks as they stand, in order, in one
# shell, in a fresh copy of the tree, as a newcomer would from a fresh clone:
# the README's, the simulated board's page, then the guide's other pages by
# name, then HACKING.md. A block must write nothing on stderr, and a `text`
# block right after it is its stdout, where `…` stands for any text. A block
# with a `sudo` command is a board's, run as root elsewhere, never here, and a
# `sh publisher` block is the publisher's (repository_publication runs
# those, with a key and a home of its own). Then
# checks the README's first screen, the wiring and power-on tables against
# simboard show, and the troubleshooting table against the messages the
# programs and the package print.
# usage: readme_check.sh SOURCE_DIR
set -eu

source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
readme=$source_dir/README.md
docs=$source_dir/docs
failed=0
fail() {
	echo "$*" >&2
	failed=1
}

mkdir "$work/clone" "$work/blocks"
(cd "$source_dir" && git ls-files -co --exclude-standard -z |
	xargs -0 tar -cf - --) | tar -xf - -C "$work/clone"

# The pages in reading order, one a line.
{
	echo "$readme"
	echo "$docs/simulated-board.md"
	for page in "$docs"/*.md; do
		[ "$page" = "$docs/simulated-board.md" ] || echo "$page"
	done
	echo "$source_dir/HACKING.md"
} >"$work/pages"
while IFS= read -r page; do
	[ -f "$page" ] || fail "no page $page"
done <"$work/pages"

# Block N goes to N.sh, with its page in N.page, and the text block after it
# to N.text; a block with a sudo command goes to N.board, and the suite's
# own command, which runs this check, to N.suite. A fence may stand indented
# in a list item; its lines lose that indentation.
while IFS= read -r page; do
	awk -v dir="$work/blocks" -v n="$(find "$work/blocks" -name '*.page' | wc -l)" -v page="$page" '
		function unindent(line, i) {
			for (i = 0; i < indent && substr(line, 1, 1) == " "; i++) line = substr(line, 2)
			return line
		}
		/^ *```sh$/ { n++; file = dir "/" n ".sh"; inside = 1; indent = index($0, "`") - 1
			printf "" >file
			print page >(dir "/" n ".page"); close(dir "/" n ".page"); next }
		/^ *```text$/ && last == n && n > 0 && !texted[n] {
			file = dir "/" n ".text"; inside = 1; indent = index($0, "`") - 1
			texted[n] = 1; printf "" >file; next
		}
		/^ *```$/ && inside { inside = 0; close(file); last = n; next }
		inside { print unindent($0) >file; next }
		/[^ ]/ { last = -1 }
	' "$page"
done <"$work/pages"
count=$(find "$work/blocks" -name '*.sh' | wc -l)
[ "$count" -gt 0 ] || { echo "the documentation has no sh block" >&2; exit 1; }
suite=$(sed -n 's/^exec //p' "$source_dir/.ci/run")
for n in $(seq "$count"); do
	if grep -q '^sudo \|&& sudo ' "$work/blocks/$n.sh"; then
		mv "$work/blocks/$n.sh" "$work/blocks/$n.board"
	elif [ -n "$suite" ] && [ "$(cat "$work/blocks/$n.sh")" = "$suite" ]; then
		mv "$work/blocks/$n.sh" "$work/blocks/$n.suite"
	fi
done

# One shell for all, so that exports carry over; each block's output apart.
{
	echo "cd \"$work/clone\""
	for n in $(seq "$count"); do
		[ ! -f "$work/blocks/$n.sh" ] ||
			echo "{ . \"$work/blocks/$n.sh\"; } >\"$work/blocks/$n.out\" 2>\"$work/blocks/$n.err\""
	done
} >"$work/run.sh"
env -u SIMBOARD_STATE -u SIMBOARD_TRACE -u SIMBOARD_INPUT -u SIMBOARD_VCD \
	-u SIMBOARD_READ_NS -u SIMBOARD_SETUP sh "$work/run.sh" || true

# like EXPECTED ACTUAL: the lines match, `…` matching any text.
like() {
	awk 'NR == FNR { want[FNR] = $0; n = FNR; next }
	{ got[FNR] = $0; m = FNR }
	END {
		if (n != m) exit 1
		for (i = 1; i <= n; i++) {
			pattern = want[i]
			gsub(/[][\\^$.|?*+(){}]/, "\\\\&", pattern)
			gsub(/…/, ".*", pattern)
			if (got[i] !~ "^" pattern "$") exit 1
		}
	}' "$1" "$2"
}
ran=0
for n in $(seq "$count"); do
	block=$work/blocks/$n
	[ -f "$block.sh" ] || continue
	ran=$((ran + 1))
	where="block $n, in $(sed "s|^$source_dir/||" "$block.page"),"
	if [ -s "$block.err" ]; then
		fail "$where wrote on stderr:"
		sed 's/^/  /' "$block.sh" "$block.err" >&2
	fi
	if [ -f "$block.text" ] && ! like "$block.text" "$block.out"; then
		fail "$where printed other than the page shows:"
		sed 's/^/  /' "$block.sh" "$block.out" >&2
	fi
done

# The wiring table: each line's wiringPi pin, BCM line and header pin as
# simboard show gives them after a cycle on those pins.
bin=$work/clone/build/sim/bin
for program in kelvaro pinhigh simboard; do
	[ -x "$bin/$program" ] || {
		echo "the blocks built no $bin/$program (see the first block that failed, above)" >&2
		exit 1
	}
done
export SIMBOARD_STATE="$work/wiring.state"
SIMBOARD_INPUT=6=1 "$bin/kelvaro" 4 5 6 || true
show=$("$bin/simboard" show)
rows=$(sed -n 's/^| \(latch\|pulse\|sense\) ([a-z]*) | \([0-9]*\) | \(BCM[0-9]*\) | \([0-9]*\) |$/\1 \2 \3 \4/p' "$docs/wiring.md")
[ "$(echo "$rows" | wc -l)" -eq 3 ] || fail "the wiring table has no row for each of latch, pulse and sense: $rows"
echo "$rows" | while read -r line pin bcm header; do
	echo "$show" | grep -Eq "^$pin [A-Z]+ [A-Z]+  $bcm  header $header  pull-(up|down)\$" ||
		echo "the wiring table's $line ($pin, $bcm, header $header) is not simboard's: $show"
done >"$work/wiring"
[ ! -s "$work/wiring" ] || fail "$(cat "$work/wiring")"

# The power-on table: each of pins 0-31 once, with the BCM line, header pin
# and pull that simboard show gives it after a reset, where it reads its
# pull.
"$bin/simboard" reset
awk -F' *[|] *' '/^[|] [0-9]/ {
		for (i = 2; i + 3 <= NF; i += 4) print $i, $(i + 1), $(i + 2), $(i + 3)
	}' "$docs/boot-safety.md" >"$work/poweron"
[ "$(cut -d' ' -f1 "$work/poweron" | sort -n | tr '\n' ' ')" = "$(seq -s' ' 0 31) " ] ||
	fail "the power-on table does not list each of pins 0 to 31 once: $(cut -d' ' -f1 "$work/poweron" | tr '\n' ' ')"
while read -r pin bcm header pull; do
	case $pull in
	up) level=HIGH ;;
	*) level=LOW ;;
	esac
	place="header $header"
	[ "$header" != none ] || place="no header pin"
	expected="$pin INPUT $level  $bcm  $place  pull-$pull"
	actual=$("$bin/simboard" show "$pin")
	[ "$actual" = "$expected" ] ||
		echo "the power-on table's row '$expected' is not simboard's '$actual'"
done <"$work/poweron" >"$work/poweron.diff"
[ ! -s "$work/poweron.diff" ] || fail "$(cat "$work/poweron.diff")"

# The troubleshooting table quotes every line the programs and the armhf
# package's preinst print.
troubles=$(sed -n '/^## Messages$/,/^##* /p' "$docs/troubleshooting.md")
quoted() {
	while IFS= read -r line; do
		[ -z "$line" ] || echo "$troubles" | grep -qF "\`$line\`" ||
			echo "the troubleshooting table does not quote $1's \"$line\""
	done
}
{
	"$bin/kelvaro" | quoted "kelvaro with no parameter"
	"$bin/pinhigh" | quoted "pinhigh with no parameter"
	SIMBOARD_SETUP=fail "$bin/kelvaro" 4 5 6 2>&1 | grep -v '^simboard:' |
		quoted "kelvaro on a failed set-up"
	mkdir "$work/fake"
	printf '#!/bin/sh\necho armv6l\n' >"$work/fake/uname"
	chmod +x "$work/fake/uname"
	PATH=$work/fake:$PATH sh "$source_dir/package/preinst" install 2>&1 |
		sed -n 1p | quoted "the preinst on ARMv6"
	echo 'error while loading shared libraries: libwiringPi.so: cannot open shared object file' |
		quoted "the loader without wiringPi"
} >"$work/messages" || true
[ ! -s "$work/messages" ] || fail "$(cat "$work/messages")"

# The loader's "error while loading shared libraries" has a second cause:
# without /proc it cannot resolve $ORIGIN, by which a build on the simulated
# board finds its library. In a mount namespace whose /proc is covered the
# same program cannot start; with proc mounted again, it runs.
# shellcheck disable=SC2016 # the loader's own word
echo "$troubles" | grep -F 'error while loading shared libraries' | grep -qF '`$ORIGIN`' ||
	fail "the troubleshooting table does not name \$ORIGIN without /proc as a cause of the loader's error"
namespace=-m
[ "$(id -u)" -eq 0 ] || namespace=-rm
if unshare "$namespace" true 2>/dev/null; then
	# shellcheck disable=SC2016 # expanded by the inner shell
	unshare "$namespace" sh -c 'mount -t tmpfs none /proc || exit 3
		SIMBOARD_STATE=$2/noproc.state "$1/pinhigh" 5 >"$2/noproc.out" 2>"$2/noproc.err"
		echo "$?" >"$2/noproc.status"
		mount -t proc proc /proc 2>/dev/null || exit 0
		SIMBOARD_STATE=$2/noproc.state "$1/pinhigh" 5 >"$2/proc.out" 2>"$2/proc.err"
		echo "$?" >"$2/proc.status"' - "$bin" "$work" || fail "no mount namespace without /proc"
	expected="127:$bin/pinhigh: error while loading shared libraries: libwiringPi.so: cannot open shared object file: No such file or directory"
	actual="$(cat "$work/noproc.status" 2>/dev/null):$(cat "$work/noproc.out" "$work/noproc.err" 2>/dev/null)"
	[ "$actual" = "$expected" ] || fail "pinhigh without /proc: '$actual', not '$expected'"
	words=$(sed -e "s|^$bin/pinhigh: ||" -e 's|: No such file or directory$||' "$work/noproc.err" |
		quoted "the loader without /proc")
	[ -z "$words" ] || fail "$words"
	if [ -f "$work/proc.status" ]; then
		actual="$(cat "$work/proc.status"):$(cat "$work/proc.out" "$work/proc.err")"
		[ "$actual" = "1:" ] || fail "pinhigh with proc mounted again: '$actual', not '1:'"
	else
		echo "proc could not be mounted again in this namespace: only its absence was shown"
	fi
elif [ "${CI:-}" = true ]; then
	fail "unshare cannot make a mount namespace here, so \$ORIGIN without /proc is not shown"
else
	echo "not shown: unshare cannot make a mount namespace here, for \$ORIGIN without /proc"
fi

# The sample summary of a run with skipped genuine cases is what the
# summary prints for such a run.
tick='`'
sample=$(tr '\n' ' ' <"$docs/testing.md" | grep -o "${tick}genuine wiringPi: [^$tick]*$tick" | tr -d "$tick" | sed -n 1p)
results=$work/genuine/results
mkdir -p "$results"
echo "$sample" | sed -n 's/^genuine wiringPi: \([0-9]*\) passed, \([0-9]*\) failed; skipped [0-9]* genuine cases: \(.*\)$/\1 \2 \3/p' >"$work/sample"
if read -r passed failures reasons <"$work/sample"; then
	for n in $(seq "$passed"); do echo passed >"$results/p$n"; done
	for n in $(seq "$failures"); do echo failed >"$results/f$n"; done
	echo "$reasons" | tr ';' '\n' | sed 's/^ *//' | while read -r reason; do
		for n in $(seq "$(echo "$reason" | sed 's/.*(\([0-9]*\))$/\1/')"); do
			echo "skipped ${reason% (*}: a cell's own words" >"$results/s$n-$(echo "$reason" | cksum | cut -d' ' -f1)"
		done
	done
fi
summary=$(sh "$source_dir/tests/genuine/summary.sh" "$work/genuine" | sed -n 1p)
if [ -z "$sample" ] || [ "$summary" != "$sample" ]; then
	fail "the README's sample summary '$sample' is not what the summary prints: '$summary'"
fi
# The README's first screen: the hazard and its guide, the warning before
# the first command, the route in five steps, the apt route as a sh block
# for the emulated root, the watched cycle as the guide gives it (which the
# booted Pi 3 under systemd runs), the check of the pin (which the booted
# boards run) and the try script, which ran above.
# The first screen is what comes before the first section.
screen=$(sed '/^## /,$d' "$readme")
for claim in "LOW opens the turnstile; at power-on the line reads LOW until it is driven" \
	"(docs/boot-safety.md)" "The tools take no options: any word is read as pin 0." \
	"sudo apt install kelvaro" "\`sudo systemctl enable pinhigh@5\`" "\`gpio=24=op,dh\`" \
	"](LICENSE)" "(docs/troubleshooting.md)"; do
	case $screen in
	*"$claim"*) ;;
	*) fail "the README's first screen does not say: $claim" ;;
	esac
done
for step in 1 2 3 4 5; do
	echo "$screen" | grep -q "^$step\. " || fail "the README's first screen has no step $step"
done
echo "$screen" | grep -q '^6\. ' && fail "the README's first screen has more than five steps"
warning=$(echo "$screen" | grep -n 'The tools take no options' | cut -d: -f1)
first=$(echo "$screen" | grep -n '^ *```sh$' | sed -n 1p | cut -d: -f1)
if [ -z "$warning" ] || [ -z "$first" ] || [ "$warning" -gt "$first" ]; then
	fail "the README's warning does not come before its first command"
fi
[ "$(sed -n 1p "$work/blocks/1.board" 2>/dev/null)" = "wget -O kelvaro-archive-keyring.deb https://HOST/kelvaro-archive-keyring.deb" ] ||
	fail "the README's first sh block is not the apt route"
# The watched cycle is the package's unit, which the booted boards as
# shipped start as root and as a member of the group turnstile.
# shellcheck disable=SC2016 # backticks of Markdown
watched=$(echo "$screen" | sed -n 's/^ *sudo \(systemctl start [a-z]*\)$/\1/p')
# shellcheck disable=SC2016 # backticks of Markdown
own=$(echo "$screen" | sed -n 's/^ *or, once its user is in the group `\([a-z]*\)`, the controller.s own `\(systemctl start [a-z]*\)`\.$/\2 \1/p')
if [ "$watched" != "systemctl start turnstile" ] || [ "$own" != "systemctl start turnstile turnstile" ] ||
	! grep -qF '"systemctl start turnstile"' "$source_dir/tests/fullsystem/shipped.sh" ||
	! grep -qxF "    sudo systemctl start turnstile" "$docs/door-controller.md"; then
	fail "the README's watched cycle is not the door controller's page's, as the booted boards run it: $watched; $own"
fi
grep -qx 'scripts/try.sh' "$work"/blocks/*.sh || fail "no sh block runs scripts/try.sh"
# The README's first screen gives the try script and the suite, each a block
# of its own, the suite's being the command CI runs.
for n in $(seq "$count"); do
	[ "$(cat "$work/blocks/$n.page")" = "$readme" ] || continue
	for kind in sh suite; do
		[ ! -f "$work/blocks/$n.$kind" ] || cat "$work/blocks/$n.$kind"
	done
done >"$work/readme.blocks"
for command in scripts/try.sh "$suite"; do
	if [ -z "$command" ] || ! grep -qx -- "$command" "$work/readme.blocks" ||
		! echo "$screen" | grep -qx -- "$command"; then
		fail "the README's first screen has no block of its own that runs '$command'"
	fi
done
# shellcheck disable=SC2016 # backticks of Markdown
check=$(echo "$screen" | sed -n 's/^5\. .*`sudo \(gpio read [0-9]*\)`.*/\1/p')
if [ -z "$check" ] || ! grep -qF "; $check\"" "$source_dir/tests/fullsystem/run.sh"; then
	fail "the README's check of the pin, '$check', is not the booted boards' command"
fi
contact=$(sed -n 's/^set(CPACK_PACKAGE_CONTACT "\(.*\)")$/\1/p' "$source_dir/CMakeLists.txt")
case $screen in
*"$contact"*) ;;
*) fail "the README does not send a problem to the package's maintainer, $contact" ;;
esac

# The presets that build against the simulated board, as HACKING.md names
# them: every one whose KELVARO_GPIO is sim.
sim=$(awk -F'"' '/"buildPresets"/ { exit } $2 == "name" { name = $4 }
	$2 == "KELVARO_GPIO" && $4 == "sim" { out = out (out == "" ? "" : " ") "`" name "`" }
	END { print out }' "$source_dir/CMakePresets.json")
# shellcheck disable=SC2016 # backticks of Markdown
said=$(tr '\n' ' ' <"$source_dir/HACKING.md" |
	sed -n 's/.*so \(`[^.]*`\) all build against the simulated board.s header.*/\1/p' | sed 's/,//g; s/ and / /')
if [ -z "$sim" ] || [ "$sim" != "$said" ]; then
	fail "HACKING.md names the presets on the simulated board as '$said', the presets are '$sim'"
fi

[ "$failed" -eq 0 ] || exit 1
echo "documentation: $ran sh blocks ran as shown; the first screen, the wiring, the power-on pulls, the messages and the presets are the programs'"
