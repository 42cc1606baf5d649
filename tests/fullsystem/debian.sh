#!/bin/sh
# SPDX-License-Identifier: ISC
# The project on a board as Debian's own Raspberry Pi image has it: Debian's
# kernel and Debian's systemd as PID 1 on qemu's emulated Raspberry Pi 2
# (armhf) or 3 (arm64), in a root made by mmdebstrap with Debian's
# raspi-firmware, the guide's lines for it in /etc/default, and Debian's
# kernel installed by dpkg, whose hooks run raspi-firmware's and write
# config.txt and cmdline.txt; then the Pi owner's route installs kelvaro
# from the repository fixture and enables pinhigh@5. No gpiomem driver, no
# group gpio made by the test, no drop-in: the kernel boots with the
# command line raspi-firmware wrote. The watched cycle of systemd-run and
# the README's turnstile.service, each killed mid-wait. On the Pi 3, the
# package's own life too: an upgrade to a newer revision and a remove, each
# under a waiting cycle of turnstile.service, and a purge under one of the
# systemd-run form. Every check reads the GPIO block through qemu's
# monitor. Exits 77 (skipped) when its inputs cannot be had, except under
# CI, where that fails.
# usage: debian.sh SOURCE_DIR BUILD_DIR raspi2b|raspi3b CACHE_DIR
set -eu

source_dir=$1
build=$2
board=$3
cache=$4
name="$board as Debian's image"
work=$build/fullsystem-$board-debian
mkdir -p "$work" "$cache"
work=$(cd "$work" && pwd)
cache=$(cd "$cache" && pwd)
. "$source_dir/tests/fullsystem/common.sh"

board_setup || {
	echo "usage: $0 SOURCE_DIR BUILD_DIR raspi2b|raspi3b CACHE_DIR" >&2
	exit 2
}
need "$qemu" cpio gzip apt-get dpkg-deb fdtput flock
[ -f "$build/repository.env" ] || skip "no repository in $build (the repository_setup fixture did not run or was skipped)"
# shellcheck disable=SC1091 # the fixture's
. "$build/repository.env"
kernel_inputs
raspi_firmware
release=$(sed 's/^linux-image-//' "$inputs/kernel")
# The device tree as the firmware leaves it under Debian's image: Debian's
# own, with no gpiomem node, and the board's revision and serial number.
firmware_tree none

# The guide's lines for Debian's images, run as root: its first sh block
# under that heading, each command without its sudo.
awk '/^## Debian.s own images$/ { section = 1; next }
	section && /^```sh$/ { inside = 1; next }
	inside && /^```$/ { exit }
	inside { print }' "$source_dir/docs/boot-safety.md" | sed 's/^sudo //' >"$work/guide.sh"
for file in raspi-firmware-custom raspi-extra-cmdline; do
	grep -q "/etc/default/$file" "$work/guide.sh" ||
		{ echo "docs/boot-safety.md gives no line for /etc/default/$file: $(cat "$work/guide.sh")" >&2; exit 1; }
done
# The consoles Debian's image has for the board; the last is /dev/console.
consoles="$console,115200 tty0"

status=0
tarball=$(sh "$source_dir/tests/apt/root.sh" make bookworm "$arch" "$cache/roots" \
	systemd udev dbus kmod 2>"$work/root.err") || status=$?
[ "$status" -ne 77 ] || { cat "$work/root.err"; skip "$(tail -n 1 "$work/root.err")"; }
[ "$status" -eq 0 ] || { cat "$work/root.err" >&2; exit 1; }
root=$work/root
rm -rf "$root"
mkdir -p "$root"
tar -xf "$tarball" -C "$root"
status=0
sh "$source_dir/tests/apt/root.sh" run sh "$source_dir/tests/fullsystem/shipped_root.sh" \
	"$root" "$KELVARO_REPOSITORY_DIR" debian "$work/guide.sh" "$firmware_deb" "$inputs/kernel.deb" \
	"$consoles" >"$work/install.log" 2>&1 || status=$?
[ "$status" -ne 77 ] || { cat "$work/install.log"; skip "$(tail -n 1 "$work/install.log")"; }
[ "$status" -eq 0 ] || { cat "$work/install.log" >&2; echo "installing the root failed" >&2; exit 1; }
installed=$(date +%s)
echo "$name: $(cat "$inputs/kernel") and raspi-firmware installed by dpkg, kelvaro by apt, at $((installed - started)) s"
sed -n 's/^\(Setting up [^ ]*\).*/\1/p; /^kelvaro: /p' "$work/install.log" |
	grep -E 'kelvaro|wiringpi|raspi-firmware|linux-image' | sed "s/^/$name: apt: /"

check "raspi-firmware's hook, run by the kernel's install, over the guide's lines"
firmware=$root/boot/firmware
sed "s/^/$name: config.txt: /" "$firmware/config.txt"
sed "s/^/$name: cmdline.txt: /" "$firmware/cmdline.txt"
# Written by the kernel's install alone: the root had none before it.
[ "$(sed -n 1p "$firmware/config.txt")" = "# Do not modify this file!" ] ||
	fail "config.txt is not raspi-firmware's"
grep -qx "kernel=vmlinuz-$release" "$firmware/config.txt" || fail "config.txt names no kernel vmlinuz-$release"
grep -A 1 -x '# Inserted by /etc/default/raspi-firmware-custom' "$firmware/config.txt" | grep -qx 'gpio=24=op,dh' ||
	fail "config.txt has no gpio=24=op,dh from /etc/default/raspi-firmware-custom"
cmdline=$(cat "$firmware/cmdline.txt")
case " $cmdline " in
*" console=$console,115200 "*" iomem=relaxed ") ;;
*) fail "cmdline.txt does not end in iomem=relaxed, or has not the board's console: $cmdline" ;;
esac
passed "config.txt has gpio=24=op,dh and cmdline.txt ends in iomem=relaxed, both written by raspi-firmware at the kernel's install"
grep -q '^kelvaro: made the system group gpio' "$work/install.log" ||
	fail "the package did not say it made the group gpio"

# The newer revision, for the upgrade: the same package with another
# revision, published beside the first by the repository's own script
# with the fixture's key, in the root where the first one was.
if [ "$board" = raspi3b ]; then
	rm -rf "$work/newer" "$work/repository"
	dpkg-deb -R "$KELVARO_REPOSITORY_DIR/pool/main/k/kelvaro/kelvaro_0.0.1-1_$arch.deb" "$work/newer"
	sed -i 's/^Version: 0\.0\.1-1$/Version: 0.0.1-2/' "$work/newer/DEBIAN/control"
	dpkg-deb --root-owner-group -b "$work/newer" "$work/kelvaro_0.0.1-2_$arch.deb" >/dev/null
	rm -rf "$work/newer"
	# shellcheck disable=SC2086 # one word per file
	KELVARO_REPOSITORY_URL=file://$KELVARO_REPOSITORY_DIR sh "$KELVARO_REPOSITORY_SCRIPT" "$work/repository" \
		$KELVARO_REPOSITORY_PACKAGES "$work/kelvaro_0.0.1-2_$arch.deb" >"$work/repository.log" 2>&1 ||
		{ cat "$work/repository.log" >&2; echo "publishing the newer revision failed" >&2; exit 1; }
	mkdir -p "$root$KELVARO_REPOSITORY_DIR"
	cp -R "$work/repository/." "$root$KELVARO_REPOSITORY_DIR/"
fi

# What a boot of this root does not need, and a third of its size: the
# kernel that qemu is given, its modules, the firmware's files.
rm -rf "${root:?}/boot" "$root/usr/lib/modules" "$root/usr/lib/linux-image-$release" \
	"$root/usr/lib/raspi-firmware" "$root/usr/lib/firmware" \
	"$root/usr/share/doc" "$root/usr/share/man" "$root/usr/share/locale" \
	"$root/usr/share/info" "$root/usr/lib/$multiarch/gconv" "$root/var/cache/apt"/*.bin \
	"$root/var/cache/apt/archives"/*.deb
ours=$(echo "${KELVARO_REPOSITORY_DIR#/}" | tr / _)
find "$root/var/lib/apt/lists" -maxdepth 1 -type f ! -name "*$ours*" ! -name lock -delete
# The kernel runs /init of its initramfs, which here is the root itself.
ln -s usr/lib/systemd/systemd "$root/init"
echo 4b656c7661726f2d66756c6c73797374 >"$root/etc/machine-id"
console_service "$root/etc/systemd/system"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
unpacked=$(date +%s)
echo "$name: the initrd made in $((unpacked - installed)) s, $(($(wc -c <"$work/initrd.gz") / 1024)) kB"
boot "$work/initrd.gz" "$cmdline"

await "^fullsystem: up$" 300 || { fail "the guest did not boot"; console | tail -n 30 >&2; exit 1; }
booted=$(date +%s)
echo "$name: systemd up in $((booted - unpacked)) s"
# The kernel's messages, which the command line leaves on the console,
# would fall among the replies.
guest "dmesg -n 1"

check "Debian's image, booted as raspi-firmware set it up"
guest "systemctl is-system-running --wait" 120
state=$out
guest "cat /proc/1/comm /proc/cmdline; dpkg-query -W -f '\${Package} \${Status}\n' kelvaro raspi-firmware; test -e /dev/gpiomem || echo no gpiomem; getent group gpio | cut -d : -f 1"
echo "$out" | sed "s/^/$name: guest: /"
[ "$out" = "systemd
$cmdline
kelvaro install ok installed
raspi-firmware install ok installed
no gpiomem
gpio" ] || fail "PID 1, the command line, the packages, /dev/gpiomem or the group are not as the image has them: $out"
[ "$state" = running ] || { guest "systemctl --failed --no-legend"; fail "the system is '$state', not running: $out"; }
# Which system, as the troubleshooting page tells it.
which=$(grep '^if \[ -e /etc/rpi-issue \]' "$source_dir/docs/troubleshooting.md")
guest "$which"
[ "$(echo "$out" | sed -n 1p):$(echo "$out" | sed -n 2p)" = "Debian's own image:$release" ] ||
	fail "the troubleshooting page's test does not tell Debian's image: $out"
passed "systemd is PID 1 on the command line raspi-firmware wrote, no /dev/gpiomem, the group gpio the package's"

check "pinhigh@5 at boot, as packaged, over /dev/mem"
guest "systemctl is-enabled pinhigh@5; systemctl show -p Result -p ExecMainStatus -p DynamicUser -p User -p CapabilityBoundingSet -p DropInPaths pinhigh@5; cmp /usr/lib/systemd/system/pinhigh@.service \"\$(systemctl show -P FragmentPath pinhigh@5)\" && echo packaged"
echo "$out" | sed "s/^/$name: guest: /"
[ "$out" = "enabled
Result=success
ExecMainStatus=1
CapabilityBoundingSet=cap_sys_rawio
User=root
DynamicUser=no
DropInPaths=/run/systemd/generator/pinhigh@.service.d/dev-mem.conf
packaged" ] || fail "pinhigh@5 is not enabled, the package's own with its generator's route over /dev/mem, run and exited 1: $out"
lines "0/0 1/1 0/0" "after boot"
guest "systemctl show -P ExecMainExitTimestampMonotonic pinhigh@5; systemctl show -P ActiveEnterTimestampMonotonic sysinit.target"
exited=$(echo "$out" | sed -n 1p) reached=$(echo "$out" | sed -n 2p)
echo "$name: guest: pinhigh@5 exited at $exited us, sysinit.target reached at $reached us"
case $exited:$reached in
*[!0-9:]* | :* | *: | 0:*) fail "pinhigh@5 did not finish before sysinit.target: '$exited', '$reached'" ;;
*) [ "$exited" -lt "$reached" ] || fail "pinhigh@5 did not finish before sysinit.target" ;;
esac
passed "pinhigh@5 ran as root with CAP_SYS_RAWIO alone, before sysinit.target, and left BCM24 an output at HIGH"

watched_killed
turnstile_killed_over_dev_mem

# cycle_under WHAT COMMAND VERB FORM: COMMAND (apt's) typed while a cycle
# waits, run in FORM as the door controller's page gives it: "unit", the
# README's turnstile.service, whose restore is turnstile-restore; "run",
# the systemd-run form (turnstile-run), whose restore is pinhigh@5. apt must
# end the cycle with the pulse HIGH and say so, and the restore must run
# before the tools go.
cycle_under() {
	case $4 in
	unit) cycle=turnstile restore=turnstile-restore ;;
	*) cycle=turnstile-run restore=pinhigh@5 ;;
	esac
	check "$1 under a waiting cycle of $cycle.service"
	guest "journalctl -q -n 0 --show-cursor | cut -d ' ' -f 3 >/tmp/cursor"
	# Slowed, so that its budget of reads outlasts apt on the emulated board.
	case $4 in
	unit) guest "systemctl set-property --runtime turnstile CPUQuota=10% && { systemctl start turnstile >/tmp/run.out 2>&1 & echo \$! >/tmp/run.pid; }" ;;
	*) guest "$(echo "$watched" | sed 's| /usr/bin/kelvaro | -p CPUQuota=10% &|') >/tmp/run.out 2>&1 & echo \$! >/tmp/run.pid" ;;
	esac
	if waiting 30; then
		guest "$2 >/tmp/apt.out 2>&1; echo \$?; grep '^kelvaro: ' /tmp/apt.out" 300
		echo "$out" | sed "s/^/$name: $1: /"
		case $out in
		"0
kelvaro: stopped $cycle.service before its tools are $3: its cycle (pid "*") ended its wait with the pulse line HIGH") ;;
		*) guest "tail -n 20 /tmp/apt.out"; fail "$1: apt did not end the cycle and say so: $out" ;;
		esac
		lines "1/1 1/1 0/0" "$1"
		# The door controller's page quotes the line.
		said=$(echo "$out" | sed -n '2s/(pid [0-9]*)/(pid N)/p')
		grep '^    kelvaro: stopped turnstile\.service before its tools are ' "$source_dir/docs/door-controller.md" |
			sed 's/^    //; s/(pid [0-9]*)/(pid N)/; s/are [a-z]*:/are '"$3"':/; s/turnstile\.service/'"$cycle"'.service/' | grep -qxF "$said" ||
			fail "$1: docs/door-controller.md does not quote apt's line: $said"
		# shellcheck disable=SC2016 # expanded by the guest's shell
		guest 'wait $(cat /tmp/run.pid); journalctl -q -o cat --after-cursor="$(cat /tmp/cursor)" -u '"$cycle"' -u '"$restore" 60
		echo "$out" | sed "s/^/$name: $1: journal: /"
		case $out in
		*"status=203/EXEC"*) fail "$1: a restore found no program" ;;
		*"$cycle.service: Main process exited, code=killed, status=15/TERM"*"$restore.service: Deactivated successfully."*) ;;
		*) fail "$1: the cycle did not end by SIGTERM, then the restore in $restore" ;;
		esac
	else
		guest "cat /tmp/run.out"
		fail "$1: the cycle never waited: $out"
	fi
	passed "$1: the $cycle cycle ended by SIGTERM with the pulse HIGH before the tools went, as apt's output says, then $restore"
}
if [ "$board" = raspi3b ]; then
	# The guest has no network: only the project's repository is read.
	only_ours="-o Dir::Etc::SourceList=/dev/null"
	# A Pi has no clock of its own: without network time the guest's starts
	# long before the Release's date, which apt takes as not valid yet, as
	# the troubleshooting page says; set to the host's, it is.
	guest "date +%Y; apt-get $only_ours update 2>&1 | grep -c 'is not valid yet'" 120
	echo "$out" | sed "s/^/$name: guest: its own clock's year, and apt's complaints: /"
	[ "$(echo "$out" | sed -n 2p)" -ge 1 ] 2>/dev/null || fail "apt took the Release as valid on the guest's own clock: $out"
	grep -qF "apt's \`Release file ... is not valid yet\`" "$source_dir/docs/troubleshooting.md" ||
		fail "docs/troubleshooting.md does not tell apt's 'not valid yet'"
	guest "date -s @$(date +%s) >/dev/null"
	guest "apt-get $only_ours update >/tmp/update.out 2>&1; echo \$?; grep -c 'not valid yet' /tmp/update.out" 120
	[ "$out" = "0
0" ] || fail "apt-get update of the newer repository failed: $out"
	cycle_under "apt-get upgrade to 0.0.1-2" "apt-get $only_ours -y install kelvaro" replaced unit
	guest "dpkg-query -W -f '\${Version}\n' kelvaro"
	[ "$out" = 0.0.1-2 ] || fail "the upgrade left kelvaro $out, not 0.0.1-2"
	cycle_under "apt-get remove" "apt-get -y remove kelvaro" removed unit
	guest "apt-get $only_ours -y install kelvaro >/dev/null; dpkg-query -W -f '\${Version}\n' kelvaro"
	[ "$out" = 0.0.1-2 ] || fail "kelvaro did not install again: $out"
	cycle_under "apt-get purge" "apt-get -y purge kelvaro" removed run
	guest "dpkg-query -W -f '\${Status}\n' kelvaro 2>&1 || true"
	echo "$name: guest: after the purge: $out"
fi

echo "$name: $(($(date +%s) - started)) s in all: $((installed - started)) s to the installed root, $((booted - unpacked)) s to boot"
if [ "$failures" -ne 0 ]; then
	echo "fullsystem $name: $failures checks failed; the console: $work/console.log" >&2
	exit 1
fi
echo "fullsystem $name: all checks passed"
