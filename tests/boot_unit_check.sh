#!/bin/sh
# SPDX-License-Identifier: ISC
# The boot unit as the package ships it: systemd-analyze verifies it clean
# and rates its exposure at 1.0 or less, alone and with the boot-safety guide's drop-in
# for a kernel without /dev/gpiomem; no maintainer script or shipped link
# enables it; its own instance check, run as the unit runs it, takes only
# the pins 0 to 31; and its wait for a device ends when one comes, or fails
# after 10 s in one line. It stays a oneshot unit that can be started again.
# usage: boot_unit_check.sh SOURCE_DIR BUILD_DIR
set -eu

source_dir=$1
build=$2
command -v systemd-analyze >/dev/null ||
	{ echo "no systemd-analyze: install the systemd package (scripts/install-deps.sh test)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
	echo "$*" >&2
	failed=1
}

deb=$(sh "$source_dir/tests/build_deb.sh" "$build" "$work/debs")
root=$work/root
dpkg-deb --extract "$deb" "$root"
unit=$root/usr/lib/systemd/system/pinhigh@.service
[ -f "$unit" ] || { echo "the package has no usr/lib/systemd/system/pinhigh@.service" >&2; exit 1; }

# Installing enables nothing: no maintainer script that could (the postinst
# makes a group, and no more), and no link into a .wants or .requires
# directory, nor anything under /etc.
dpkg-deb --control "$deb" "$work/control"
for script in prerm postrm config triggers; do
	[ ! -e "$work/control/$script" ] || fail "the package has a $script"
done
if grep -Eq 'systemctl|deb-systemd|\.wants|\.requires' "$work/control/"*; then
	fail "a control file of the package mentions enabling a unit"
fi
shipped=$(dpkg-deb --contents "$deb" | awk '{ print $6 }' | grep -E '^\./etc/|\.(wants|requires)/' || true)
[ -z "$shipped" ] || fail "the package ships $shipped"

# systemd-analyze checks that each command is executable under --root: the
# unit's shell is the host's. Its man page is the package's.
mkdir -p "$root/bin"
cp /bin/sh "$root/bin/sh"
verify() {
	MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" pinhigh@5.service \
		>"$work/verify" 2>&1 || fail "systemd-analyze verify failed $1"
	[ ! -s "$work/verify" ] || fail "systemd-analyze verify $1: $(cat "$work/verify")"
}
# exposure WHAT: the overall exposure, which is at most 1.0; each setting
# systemd-analyze holds against the unit goes to $work/exposed.
exposure() {
	systemd-analyze security --offline=true --root="$root" pinhigh@5.service >"$work/security" 2>&1 ||
		{ fail "systemd-analyze security failed $1: $(cat "$work/security")"; return; }
	level=$(sed -n 's/.*Overall exposure level for pinhigh@5\.service: \([0-9.]*\) .*/\1/p' "$work/security")
	[ -n "$level" ] || { fail "no exposure level $1: $(cat "$work/security")"; return; }
	sed -n 's/^✗ \([^ ]*\) .*/\1/p' "$work/security" | sort >"$work/exposed"
	echo "exposure $level $1"
	[ "$2" = any ] || awk -v level="$level" 'BEGIN { exit !(level <= 1.0) }' ||
		fail "exposure $level $1, above 1.0"
}
verify "of the unit"
exposure "of the unit" 1.0
cp "$work/exposed" "$work/exposed.unit"
grep -q 'User=/DynamicUser=.*Service runs as root' "$work/security" &&
	fail "the unit runs as root"

# The boot-safety guide's drop-in, under the path its first line names.
awk '/^```ini$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' \
	"$source_dir/docs/boot-safety.md" >"$work/dropin"
path=$(sed -n '1s|^# \(/etc/systemd/system/pinhigh@\.service\.d/[a-z-]*\.conf\)$|\1|p' "$work/dropin")
if [ -z "$path" ]; then
	fail "docs/boot-safety.md's first ini block does not start with the path of a drop-in of pinhigh@.service"
else
	mkdir -p "$root$(dirname "$path")"
	cp "$work/dropin" "$root$path"
	verify "with the guide's drop-in"
	exposure "with the guide's drop-in" any
	# It gives root and raw I/O, and takes away nothing else.
	added=$(comm -13 "$work/exposed.unit" "$work/exposed" | tr '\n' ' ')
	[ "$added" = "CapabilityBoundingSet=~CAP_SYS_RAWIO User=/DynamicUser= " ] ||
		fail "the guide's drop-in exposes more than root and raw I/O: $added"
	# The drop-in took: the unit runs as root, through /dev/mem.
	grep -q 'User=/DynamicUser=.*Service runs as root' "$work/security" ||
		fail "with the guide's drop-in the unit does not run as root"
	grep -q '/dev/mem:rw' "$work/security" ||
		fail "with the guide's drop-in the unit may not open /dev/mem"
	rm "$root$path"
fi

# value KEY: the unit's settings of KEY, one a line.
value() {
	sed -n "s/^$1=//p" "$unit"
}
[ "$(value SuccessExitStatus)" = 1 ] || fail "SuccessExitStatus is '$(value SuccessExitStatus)', not 1"
[ "$(value Before)" = "sysinit.target shutdown.target" ] ||
	fail "the unit is not ordered before sysinit.target, and so before every unit with the default dependencies"
[ "$(value WantedBy)" = sysinit.target ] || fail "WantedBy is '$(value WantedBy)', not sysinit.target"
[ "$(value ExecStart)" = "/usr/bin/pinhigh %i" ] || fail "ExecStart is '$(value ExecStart)'"
# The watched cycle starts it again after each cycle: a oneshot unit that
# stayed active (RemainAfterExit=) would make that start a no-op.
[ "$(value Type)" = oneshot ] || fail "Type is '$(value Type)', not oneshot"
[ -z "$(value RemainAfterExit)" ] || fail "RemainAfterExit is set: a second start would run nothing"

# The first ExecStartPre is the instance check, the second the wait for a
# device. Their words are taken as systemd takes them (plain and
# single-quoted words; the unit uses no backslash, and no ${ or $$, which
# systemd would replace), then the specifiers %i, %n and %% are expanded in
# each word, as systemd does.
check=$(value ExecStartPre | sed -n 1p)
wait=$(value ExecStartPre | sed -n 2p)
for line in "$check" "$wait"; do
	case $line in
	'' | *\\* | *"\${"* | *"\$\$"*) fail "an ExecStartPre this test cannot run as systemd would: '$line'" ;;
	esac
done
# run INSTANCE [COMMAND [LAUNCHER]]: runs the check (or the ExecStartPre
# COMMAND, through the function LAUNCHER) for pinhigh@INSTANCE.service, its
# output in $work/out and $work/err.
run() {
	instance=$1
	name=pinhigh@$instance.service
	launcher=${3:-}
	eval "set -- ${2:-$check}"
	for word; do
		shift
		if printf '%s' "$word" | sed 's/%[in%]//g' | grep -q %; then
			fail "a specifier this test does not expand: $word"
		fi
		# awk -v would read backslashes in the instance as escapes.
		set -- "$@" "$(printf '%s' "$word" | INSTANCE=$instance NAME=$name awk '{
			out = ""
			while ((at = index($0, "%")) > 0) {
				c = substr($0, at + 1, 1)
				out = out substr($0, 1, at - 1) (c == "i" ? ENVIRON["INSTANCE"] : c == "n" ? ENVIRON["NAME"] : "%")
				$0 = substr($0, at + 2)
			}
			printf "%s", out $0
		}')"
	done
	status=0
	${launcher:+"$launcher"} "$@" >"$work/out" 2>"$work/err" || status=$?
}
pin=0
while [ "$pin" -le 31 ]; do
	run "$pin"
	{ [ "$status" -eq 0 ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ]; } ||
		fail "the check refuses pin $pin: status $status, $(cat "$work/out" "$work/err")"
	pin=$((pin + 1))
done
for refused in abc -1 32 5x '' 05 +5 ' 5' '5 ' 4294967301 '%i' 'a\b'; do
	run "$refused"
	# 2, which systemd calls INVALIDARGUMENT; SuccessExitStatus=1 would count
	# 1 as success.
	[ "$status" -eq 2 ] || fail "the check takes '$refused': status $status, not 2"
	[ ! -s "$work/out" ] || fail "the check wrote on stdout for '$refused'"
	lines=$(wc -l <"$work/err")
	{ [ "$lines" -eq 1 ] && grep -Fq "pinhigh@$refused.service: not a wiringPi pin from 0 to 31" "$work/err"; } ||
		fail "the refusal of '$refused' is not one line that names the unit: $(cat "$work/err")"
done
# The wait ends as soon as a device is there for the unit, here one made
# mid-wait in a /dev of its own (with a file for the shell's /dev/null);
# where none comes, it gives up after 10 s, in one line.
# shellcheck disable=SC2317 # called by run
later() {
	unshare -m sh -c 'mount -t tmpfs tmpfs /dev && : >/dev/null || exit 99
{ sleep 1; : >/dev/gpiomem; } &
exec "$@"' sh "$@"
}
if unshare -m true 2>/dev/null; then
	run 5 "$wait" later
	{ [ "$status" -eq 0 ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ]; } ||
		fail "the wait did not end quietly on a device made mid-wait: status $status, $(cat "$work/out" "$work/err")"
else
	echo "the wait is not run with a device made mid-wait: no mount namespace here"
fi
run 5 "$wait"
# 4, which systemd calls NOPERMISSION; SuccessExitStatus=1 would count 1 as
# success.
[ "$status" -eq 4 ] || fail "the wait with no device ended with status $status, not 4"
{ [ ! -s "$work/out" ] && [ "$(cat "$work/err")" = "pinhigh@5.service: after 10 s this unit may still open none of /dev/gpiomem, /dev/gpiomem0 and /dev/mem, so no pin was driven" ]; } ||
	fail "the wait with no device did not end in one line: $(cat "$work/out" "$work/err")"

# The boot-safety guide and the troubleshooting table quote the refusal as
# the journal gets it.
run abc
for page in boot-safety troubleshooting; do
	# as text: a line break may fall anywhere in it.
	tr '\n' ' ' <"$source_dir/docs/$page.md" | tr -s ' ' | grep -qF "$(cat "$work/err")" ||
		fail "docs/$page.md does not quote the refusal: $(cat "$work/err")"
done
[ "$failed" -eq 0 ] && echo "pinhigh@.service: verified, the instance check takes pins 0 to 31 only, nothing enables it"
exit "$failed"
