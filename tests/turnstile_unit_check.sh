#!/bin/sh
# SPDX-License-Identifier: ISC
# The door controller's units as the package ships them: turnstile.service
# (one watched cycle) and turnstile-restore.service (the restore after its
# every end). systemd-analyze verifies both clean and rates each at 1.0 or
# less; the cycle's pin check, run as systemd runs it with the pins of
# /etc/default/kelvaro, takes only 0 to 31, each refusal one line; its
# ExecStopPost= drives only a pin the check takes; the restore is started by
# every end and cannot run beside a cycle's start; nothing enables them; the
# postinst makes the groups gpio and turnstile once.
# usage: turnstile_unit_check.sh SOURCE_DIR BUILD_DIR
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
units=$root/usr/lib/systemd/system
for unit in turnstile.service turnstile-restore.service; do
	[ -f "$units/$unit" ] || { echo "the package has no usr/lib/systemd/system/$unit" >&2; exit 1; }
done
rules=$root/usr/share/polkit-1/rules.d/60-kelvaro.rules
[ -f "$rules" ] || fail "the package has no polkit rule usr/share/polkit-1/rules.d/60-kelvaro.rules"
# The rule is for this unit and verb and group alone (polkitd itself runs it
# on the booted boards).
for word in '"turnstile.service"' '"start"' 'isInGroup("turnstile")'; do
	grep -qF "$word" "$rules" || fail "the polkit rule does not name $word"
done

# systemd-analyze checks that each command is executable under --root: the
# units' shell is the host's. The man pages are the package's.
# The targets and slices of the default dependencies are systemd's own.
mkdir -p "$root/bin"
cp /bin/sh "$root/bin/sh"
for unit in /usr/lib/systemd/system/*.target /usr/lib/systemd/system/*.slice; do
	[ -e "$units/${unit##*/}" ] || cp "$unit" "$units/"
done
for unit in turnstile.service turnstile-restore.service; do
	MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" "$unit" >"$work/verify" 2>&1 ||
		fail "systemd-analyze verify $unit failed"
	[ ! -s "$work/verify" ] || fail "systemd-analyze verify $unit: $(cat "$work/verify")"
	systemd-analyze security --offline=true --root="$root" "$unit" >"$work/security" 2>&1 ||
		{ fail "systemd-analyze security $unit failed: $(cat "$work/security")"; continue; }
	level=$(sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\) .*/\1/p" "$work/security")
	echo "$unit: exposure $level"
	awk -v level="${level:-99}" 'BEGIN { exit !(level <= 1.0) }' || fail "$unit: exposure '$level', above 1.0"
done

# value UNIT KEY: the unit's settings of KEY, one a line.
value() {
	sed -n "s/^$2=//p" "$units/$1"
}
cycle=turnstile.service
restore=turnstile-restore.service
# A dynamic user takes the unit's name unless User= gives one, and systemd
# refuses to make it where a group of that name exists: the package's
# group turnstile.
{ [ "$(value $cycle DynamicUser)" = yes ] && [ -n "$(value $cycle User)" ] &&
	[ "$(value $cycle User)" != turnstile ]; } || fail "$cycle: its dynamic user is not named apart from the group turnstile"
for key in OnSuccess OnFailure After; do
	[ "$(value $cycle $key)" = $restore ] || fail "$cycle: $key is '$(value $cycle $key)', not $restore"
done
for unit in $cycle $restore; do
	[ "$(value "$unit" Type)" = oneshot ] || fail "$unit: Type is '$(value "$unit" Type)', not oneshot"
	[ "$(value "$unit" SuccessExitStatus)" = 1 ] || fail "$unit: SuccessExitStatus is not 1"
	[ -z "$(value "$unit" RemainAfterExit)" ] || fail "$unit: RemainAfterExit is set: a second start would run nothing"
	grep -q '^\[Install\]' "$units/$unit" && fail "$unit has an [Install] section: something could enable it"
	[ "$(value "$unit" EnvironmentFile)" = -/etc/default/kelvaro ] ||
		fail "$unit does not read its pins from /etc/default/kelvaro"
done
# shellcheck disable=SC2016 # systemd expands them
[ "$(value $cycle ExecStart)" = '/usr/bin/kelvaro ${LATCH} ${PULSE} ${SENSE}' ] ||
	fail "$cycle: ExecStart is '$(value $cycle ExecStart)'"
# shellcheck disable=SC2016 # systemd expands them
[ "$(value $restore ExecStart)" = '/usr/bin/pinhigh ${PULSE}' ] ||
	fail "$restore: ExecStart is '$(value $restore ExecStart)'"

# run UNIT KEY [VAR=VALUE...]: runs the unit's KEY command as systemd would
# with the unit's Environment= and then those values: plain and
# single-quoted words, each ${VAR} a word of its own, %n and %% expanded.
# Output in $work/out and $work/err, status in $status.
run() {
	unit=$1 line=$(value "$1" "$2")
	shift 2
	case $line in
	*\\* | *"\$\$"*) fail "$unit: a command this test cannot run as systemd would: '$line'" ;;
	esac
	# Kept from the shell's own expansion until the words are split.
	line=$(printf '%s' "$line" | sed 's/\${\([A-Z]*\)}/@@\1@@/g')
	for setting in $(value "$unit" Environment) "$@"; do
		export "${setting?}"
	done
	eval "set -- $line"
	for word; do
		shift
		case $word in
		@@*@@) name=${word#@@} name=${name%@@} && eval "word=\${$name}" ;;
		*"\${"*) fail "$unit: a \${ inside a word: $word" ;;
		*) word=$(printf '%s' "$word" | NAME=$unit awk '{ gsub(/%n/, ENVIRON["NAME"]); gsub(/%%/, "%"); printf "%s", $0 }') ;;
		esac
		set -- "$@" "$word"
	done
	status=0
	"$@" >"$work/out" 2>"$work/err" || status=$?
	unset LATCH PULSE SENSE
}
# The defaults are the README's pins; each pin 0 to 31 is taken.
run $cycle ExecStartPre
{ [ "$status" -eq 0 ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ]; } ||
	fail "$cycle: the check refuses the default pins: $status $(cat "$work/err")"
pin=0
while [ "$pin" -le 31 ]; do
	for unit in $cycle $restore; do
		run "$unit" ExecStartPre LATCH=$pin PULSE=$pin SENSE=$pin
		{ [ "$status" -eq 0 ] && [ ! -s "$work/err" ]; } || fail "$unit: the check refuses pin $pin: $(cat "$work/err")"
	done
	pin=$((pin + 1))
done
# 2, which systemd calls INVALIDARGUMENT; 1 would count as success.
for variable in LATCH PULSE SENSE; do
	for refused in abc -1 32 5x '' 05 +5 ' 5' '5 ' '5 6' 4294967301 '%n'; do
		for unit in $cycle $restore; do
			[ "$unit" = "$cycle" ] || [ "$variable" = PULSE ] || continue
			run "$unit" ExecStartPre "$variable=$refused"
			[ "$status" -eq 2 ] || fail "$unit: the check takes $variable='$refused': status $status"
			[ "$(cat "$work/err")" = "$unit: $variable=$refused is not a wiringPi pin from 0 to 31 (/etc/default/kelvaro), so no pin was driven" ] ||
				fail "$unit: the refusal of $variable='$refused' is not its one line: $(cat "$work/err")"
		done
	done
done
# ExecStopPost= runs after a refused check too: it drives only a pin the
# check takes. The pinhigh it would run is a recorder here.
printf '#!/bin/sh\necho "pinhigh $*"\n' >"$work/pinhigh"
chmod +x "$work/pinhigh"
sed -i "s|/usr/bin/pinhigh|$work/pinhigh|" "$units/$cycle"
run $cycle ExecStopPost PULSE=7
[ "$status:$(cat "$work/out")" = "0:pinhigh 7" ] || fail "$cycle: ExecStopPost with PULSE=7: $status $(cat "$work/out")"
for refused in abc 32 '' '5 6'; do
	run $cycle ExecStopPost "PULSE=$refused"
	{ [ "$status" -eq 0 ] && [ ! -s "$work/out" ]; } || fail "$cycle: ExecStopPost drove PULSE='$refused': $(cat "$work/out")"
done

# The postinst makes the system groups gpio and turnstile where there are
# none, and only then; groupadd and getent are stand-ins that record.
dpkg-deb --control "$deb" "$work/control"
mkdir "$work/fake"
printf '#!/bin/sh\necho "groupadd $*" >>"%s/calls"\n' "$work" >"$work/fake/groupadd"
# udev's and systemd's reloads, where the host runs them, reach no further.
for tool in udevadm systemctl; do
	printf '#!/bin/sh\necho "%s $*" >>"%s/reloads"\n' "$tool" "$work" >"$work/fake/$tool"
	chmod +x "$work/fake/$tool"
done
for known in no yes; do
	printf '#!/bin/sh\necho "getent $*" >>"%s/calls"\n[ %s = yes ]\n' "$work" "$known" >"$work/fake/getent"
	chmod +x "$work/fake/groupadd" "$work/fake/getent"
	: >"$work/calls"
	PATH=$work/fake:$PATH sh "$work/control/postinst" configure || fail "the postinst failed (group known: $known)"
	case $known:$(tr '\n' , <"$work/calls") in
	"no:getent group gpio,groupadd --system gpio,getent group turnstile,groupadd --system turnstile," | "yes:getent group gpio,getent group turnstile,") ;;
	*) fail "the postinst, group known: $known, ran: $(cat "$work/calls")" ;;
	esac
done
if grep -Eq 'systemctl +(enable|start|restart|preset|unmask|reenable)|deb-systemd-helper' "$work/control/postinst"; then
	fail "the postinst starts or enables a unit"
fi

[ "$failed" -eq 0 ] && echo "turnstile.service and turnstile-restore.service: verified, exposure 1.0 or less, the pins 0 to 31 only"
exit "$failed"
