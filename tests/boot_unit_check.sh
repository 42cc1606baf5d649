#!/bin/sh
# SPDX-License-Identifier: ISC
# The boot unit as the package ships it, on each route its generator
# chooses: systemd-analyze verifies it clean and rates its exposure, 1.0 or
# less over /dev/gpiomem (which waits for its device unit, 30 s), and only
# root and raw I/O more over /dev/mem; the door controller's two units get
# each route from the generator too and verify clean on it, at 1.0 or less
# over /dev/gpiomem; no maintainer script or shipped link enables a unit;
# the boot unit's own instance check, run as the unit runs it, takes only
# the pins 0 to 31; and its device check fails in one line that names the
# cause. It stays a oneshot unit that can be started again.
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

# Installing enables nothing: no maintainer script that enables, starts or
# presets a unit, and no link into a .wants or .requires directory, nor
# anything under /etc.
dpkg-deb --control "$deb" "$work/control"
if grep -Eq 'systemctl +(enable|start|restart|preset|unmask|reenable)|deb-systemd-helper|\.wants|\.requires' "$work/control/"*; then
	fail "a control file of the package mentions enabling a unit"
fi
shipped=$(dpkg-deb --contents "$deb" | awk '{ print $6 }' | grep -E '^\./etc/|\.(wants|requires)/' || true)
[ -z "$shipped" ] || fail "the package ships $shipped"

# systemd-analyze checks that each command is executable under --root: the
# unit's shell is the host's. Its man page is the package's.
mkdir -p "$root/bin"
cp /bin/sh "$root/bin/sh"
# verify WHAT [UNIT]: systemd-analyze verify is clean on UNIT (the boot
# unit's instance where none is named).
verify() {
	MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" "${2:-pinhigh@5.service}" \
		>"$work/verify" 2>&1 || fail "systemd-analyze verify ${2:-} failed $1"
	[ ! -s "$work/verify" ] || fail "systemd-analyze verify ${2:-} $1: $(cat "$work/verify")"
}
# exposure WHAT LIMIT [UNIT]: the overall exposure, which is at most 1.0
# unless LIMIT is "any"; each setting systemd-analyze holds against the unit
# goes to $work/exposed.
exposure() {
	rated=${3:-pinhigh@5.service}
	systemd-analyze security --offline=true --root="$root" "$rated" >"$work/security" 2>&1 ||
		{ fail "systemd-analyze security $rated failed $1: $(cat "$work/security")"; return; }
	level=$(sed -n "s/.*Overall exposure level for $rated: \([0-9.]*\) .*/\1/p" "$work/security")
	[ -n "$level" ] || { fail "no exposure level for $rated $1: $(cat "$work/security")"; return; }
	sed -n 's/^✗ \([^ ]*\) .*/\1/p' "$work/security" | sort >"$work/exposed"
	echo "exposure $level $rated $1"
	[ "$2" = any ] || awk -v level="$level" 'BEGIN { exit !(level <= 1.0) }' ||
		fail "exposure $level of $rated $1, above 1.0"
}
# The door controller's units have the default dependencies, whose targets
# and slices are systemd's own.
for target in /usr/lib/systemd/system/*.target /usr/lib/systemd/system/*.slice; do
	[ -e "$root/usr/lib/systemd/system/${target##*/}" ] || cp "$target" "$root/usr/lib/systemd/system/"
done
# door_units ROUTE LIMIT: the door controller's two units have the route's
# drop-in from the generator too, verify clean, and rate within LIMIT.
door_units() {
	for door in turnstile.service turnstile-restore.service; do
		[ -f "$root/etc/systemd/system/$door.d/$route" ] || fail "the generator gave $door no $route"
		verify "$1" "$door"
		exposure "$1" "$2" "$door"
		case $route in
		dev-mem.conf)
			grep -q 'User=/DynamicUser=.*Service runs as root' "$work/security" ||
				fail "$1 $door does not run as root"
			grep -q '/dev/mem:rw' "$work/security" || fail "$1 $door may not open /dev/mem"
			# The door controller's page rates it as the boot unit there.
			grep -q "Overall exposure level for $door: $mem_level OK" "$work/security" ||
				fail "$1 $door is not rated $mem_level \"OK\" as the boot unit is: $(grep Overall "$work/security")"
			;;
		esac
	done
}
verify "of the unit"
exposure "of the unit" 1.0
cp "$work/exposed" "$work/exposed.unit"
grep -q 'User=/DynamicUser=.*Service runs as root' "$work/security" &&
	fail "the unit runs as root"

# The generator's routes. It reads the device tree and /dev, so it runs in
# a mount namespace of its own, with a tree whose node is a Raspberry Pi
# kernel's gpiomem, and with none, as Debian's kernel has it.
# generate TREE: the generator's drop-ins, into $root/etc/systemd/system,
# which systemd-analyze reads; TREE "gpiomem" gives the device tree a
# gpiomem node, "none" no device tree at all. Sets route, the file it wrote.
generate() {
	rm -rf "$work/generated" "$root/etc/systemd/system"
	mkdir -p "$work/generated"
	# shellcheck disable=SC2016 # expanded by the inner shell
	unshare -m sh -c 'mount -t tmpfs tmpfs /sys/firmware && mount -t tmpfs tmpfs /dev || exit 99
if [ "$2" = gpiomem ]; then
	mkdir -p /sys/firmware/devicetree/base/soc/gpiomem
	printf "brcm,bcm2835-gpiomem\0" >/sys/firmware/devicetree/base/soc/gpiomem/compatible
	printf "brcm,bcm2835-gpio\0" >/sys/firmware/devicetree/base/soc/compatible
fi
exec sh "$1" "$3"' sh "$root/usr/lib/systemd/system-generators/pinhigh-generator" "$1" "$work/generated" \
		>"$work/generator.out" 2>&1 || { fail "the generator failed with the tree '$1': $(cat "$work/generator.out")"; return; }
	mkdir -p "$root/etc/systemd"
	cp -R "$work/generated" "$root/etc/systemd/system"
	route=$(cd "$work/generated/pinhigh@.service.d" && ls)
}
# quoted LEVEL WORD: the boot-safety guide gives the route's exposure as
# systemd-analyze rates it.
quoted() {
	tr '\n' ' ' <"$source_dir/docs/boot-safety.md" | tr -s ' ' | grep -qF "exposure $1, \"$2\"" ||
		fail "docs/boot-safety.md does not give the exposure $1, \"$2\""
	grep -q "Overall exposure level for pinhigh@5\.service: $1 $2" "$work/security" ||
		fail "systemd-analyze does not call exposure $1 $2: $(grep Overall "$work/security")"
}
if unshare -m true 2>/dev/null; then
	generate gpiomem
	[ "$route" = gpiomem.conf ] || fail "with a gpiomem node in the device tree the generator wrote $route"
	# It waits for the device unit that the package's udev rule makes, 30 s.
	for setting in Wants After; do
		grep -qx "$setting=dev-gpiomem.device" "$root/etc/systemd/system/pinhigh@.service.d/gpiomem.conf" ||
			fail "over /dev/gpiomem the unit has no $setting=dev-gpiomem.device"
	done
	[ "$(sed -n 's/^JobRunningTimeoutSec=//p' "$root/etc/systemd/system/dev-gpiomem.device.d/pinhigh.conf" 2>/dev/null)" = 30s ] ||
		fail "the wait for dev-gpiomem.device is not 30 s"
	grep -q '^SUBSYSTEM=="\*gpiomem\*", KERNEL=="gpiomem\*", .*TAG+="systemd"' "$root/usr/lib/udev/rules.d/60-kelvaro-gpiomem.rules" ||
		fail "the package's udev rule does not tag /dev/gpiomem for systemd"
	verify "over /dev/gpiomem"
	exposure "over /dev/gpiomem" 1.0
	quoted "$level" SAFE
	cp "$work/exposed" "$work/exposed.gpiomem"
	door_units "over /dev/gpiomem" 1.0
	generate none
	[ "$route" = dev-mem.conf ] || fail "with no gpiomem driver the generator wrote $route"
	verify "over /dev/mem"
	exposure "over /dev/mem" any
	quoted "$level" OK
	mem_level=$level
	# It gives root, raw I/O and local sockets, and takes away nothing else.
	added=$(comm -13 "$work/exposed.gpiomem" "$work/exposed" | tr '\n' ' ')
	[ "$added" = "CapabilityBoundingSet=~CAP_SYS_RAWIO RestrictAddressFamilies=~AF_UNIX User=/DynamicUser= " ] ||
		fail "the route over /dev/mem exposes more than root, raw I/O and local sockets: $added"
	grep -q 'User=/DynamicUser=.*Service runs as root' "$work/security" ||
		fail "over /dev/mem the unit does not run as root"
	grep -q '/dev/mem:rw' "$work/security" ||
		fail "over /dev/mem the unit may not open /dev/mem"
	door_units "over /dev/mem" any
	rm -rf "$root/etc/systemd/system"
else
	fail "no mount namespace here, so the generator's routes cannot be seen"
fi
# value KEY: the unit's settings of KEY, one a line.
value() {
	sed -n "s/^$1=//p" "$unit"
}
[ "$(value TimeoutStartSec)" = 90s ] || fail "TimeoutStartSec is '$(value TimeoutStartSec)', not the 90 s the guide gives"
tr '\n' ' ' <"$source_dir/docs/boot-safety.md" | tr -s ' ' | grep -qF "systemd's default 90 s to run" ||
	fail "docs/boot-safety.md does not give the unit's 90 s"
[ "$(value SuccessExitStatus)" = 1 ] || fail "SuccessExitStatus is '$(value SuccessExitStatus)', not 1"
[ "$(value Before)" = "sysinit.target shutdown.target" ] ||
	fail "the unit is not ordered before sysinit.target, and so before every unit with the default dependencies"
[ "$(value WantedBy)" = sysinit.target ] || fail "WantedBy is '$(value WantedBy)', not sysinit.target"
[ "$(value ExecStart)" = "/usr/bin/pinhigh %i" ] || fail "ExecStart is '$(value ExecStart)'"
# The watched cycle starts it again after each cycle: a oneshot unit that
# stayed active (RemainAfterExit=) would make that start a no-op.
[ "$(value Type)" = oneshot ] || fail "Type is '$(value Type)', not oneshot"
[ -z "$(value RemainAfterExit)" ] || fail "RemainAfterExit is set: a second start would run nothing"

# The first ExecStartPre is the instance check, the second the device
# check. The instance check's words are taken as systemd takes them (plain and
# single-quoted words; the unit uses no backslash, and no ${ or $$, which
# systemd would replace), then the specifiers %i, %n and %% are expanded in
# each word, as systemd does.
check=$(value ExecStartPre | sed -n 1p)
ready=$(value ExecStartPre | sed -n 2p)
[ "$ready" = "/usr/libexec/kelvaro/pinhigh-ready %n" ] || fail "the second ExecStartPre is '$ready'"
case $check in
'' | *\\* | *"\${"* | *"\$\$"*) fail "an ExecStartPre this test cannot run as systemd would: '$check'" ;;
esac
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
# The device check, as each route's user meets it: in a /dev of its own
# (regular files stand for the devices), under a kernel command line of
# its own, as root (the route over /dev/mem) or as nobody (a dynamic user,
# whose group gpio is stood for by the mode).
# ready USER CMDLINE SETUP: runs it for pinhigh@5.service; out, err, status.
ready() {
	printf '%s\n' "$2" >"$work/cmdline"
	status=0
	# shellcheck disable=SC2016 # expanded by the inner shell
	unshare -m sh -c 'mount -t tmpfs tmpfs /dev && : >/dev/null && chmod 0666 /dev/null &&
mount --bind "$1" /proc/cmdline || exit 99
eval "$2"
cp "$4" /dev/.ready && chmod 0755 /dev/.ready || exit 99
if [ "$3" = root ]; then exec sh /dev/.ready pinhigh@5.service; fi
exec setpriv --reuid=nobody --regid=nogroup --clear-groups sh /dev/.ready pinhigh@5.service' sh \
		"$work/cmdline" "$3" "$1" "$root/usr/libexec/kelvaro/pinhigh-ready" >"$work/out" 2>"$work/err" || status=$?
}
guide="(see \"The boot unit\" in /usr/share/doc/kelvaro/docs/troubleshooting.md)"
if unshare -m true 2>/dev/null; then
	while IFS='|' read -r user cmdline setup expected; do
		ready "$user" "$cmdline" "$setup"
		if [ -z "$expected" ]; then
			[ "$status:$(cat "$work/out" "$work/err")" = 0: ] ||
				fail "the device check as $user with '$setup' refused: $status, $(cat "$work/out" "$work/err")"
		else
			[ "$status:$(cat "$work/out"):$(cat "$work/err")" = "4::pinhigh@5.service: $expected, so no pin was driven $guide" ] ||
				fail "the device check as $user with '$setup' on '$cmdline': $status, $(cat "$work/out" "$work/err")"
			# The troubleshooting page's table quotes it, but for a missing /dev/mem.
			[ "$expected" = "no /dev/mem" ] || grep -qF "| \`$expected, so no pin was driven\` |" "$source_dir/docs/troubleshooting.md" ||
				fail "docs/troubleshooting.md does not quote: $expected, so no pin was driven"
		fi
	done <<'END'
root|console=ttyS1 iomem=relaxed quiet|: >/dev/mem|
root|console=ttyS1 quiet|: >/dev/mem|the kernel's command line has no iomem=relaxed, without which /dev/mem cannot reach the GPIO block: put it in /etc/default/raspi-extra-cmdline (cmdline.txt on Raspberry Pi OS), then reboot
root|iomem=relaxed|:|no /dev/mem
nobody|quiet|: >/dev/gpiomem; chmod 0666 /dev/gpiomem|
nobody|quiet|: >/dev/gpiomem0; chmod 0666 /dev/gpiomem0|
nobody|quiet|: >/dev/gpiomem; chmod 0600 /dev/gpiomem|this unit's group gpio may not open /dev/gpiomem (root:root 600, not root:gpio 660)
nobody|iomem=relaxed|: >/dev/mem|no /dev/gpiomem came within the unit's 30 s wait: the kernel's gpiomem driver did not come up
END
else
	fail "no mount namespace here, so the device check cannot be run"
fi

# The boot-safety guide and the troubleshooting table quote the refusal as
# the journal gets it.
run abc
for page in boot-safety troubleshooting; do
	# as text: a line break may fall anywhere in it.
	tr '\n' ' ' <"$source_dir/docs/$page.md" | tr -s ' ' | grep -qF "$(cat "$work/err")" ||
		fail "docs/$page.md does not quote the refusal: $(cat "$work/err")"
done
[ "$failed" -eq 0 ] && echo "pinhigh@.service: verified on both routes, the instance check takes pins 0 to 31 only, the device check names each cause, nothing enables it"
exit "$failed"
