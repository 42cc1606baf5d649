#!/bin/sh
# SPDX-License-Identifier: ISC
# The project as shipped, on a booted board: Debian's kernel and Debian's
# systemd as PID 1 on qemu's emulated Raspberry Pi 2 (armhf) or 3 (arm64),
# in a root made by mmdebstrap on which the Pi owner's route installed
# kelvaro from the project's signed repository (the repository fixture),
# maintainer scripts and all, and enabled pinhigh@5. The board is as the
# firmware and Raspberry Pi OS leave it: its revision and serial number in
# the device tree qemu is given, and a /dev/gpiomem, root:gpio 0660 by
# Raspberry Pi OS's udev rule, from a test-only driver (gpiomem/) built
# against Debian's headers for that kernel. The boot unit runs as packaged,
# with no drop-in; a user in the group gpio runs the tools; the watched
# cycle is killed. Every check reads the GPIO block through qemu's monitor,
# with commands typed on a root shell on the serial console. Inputs from
# Debian's archive are kept in CACHE_DIR. Exits 77 (skipped) when they
# cannot be had, except under CI, where that fails.
# usage: shipped.sh SOURCE_DIR BUILD_DIR raspi2b|raspi3b CACHE_DIR
set -eu

source_dir=$1
build=$2
board=$3
cache=$4
name="$board as shipped"
work=$build/fullsystem-$board-shipped
mkdir -p "$work" "$cache"
work=$(cd "$work" && pwd)
cache=$(cd "$cache" && pwd)
. "$source_dir/tests/fullsystem/common.sh"

board_setup || {
	echo "usage: $0 SOURCE_DIR BUILD_DIR raspi2b|raspi3b CACHE_DIR" >&2
	exit 2
}
need "$qemu" cpio gzip apt-get dpkg-deb fdtput make "$multiarch-gcc" "$multiarch-gcc-12" flock
# The repository fixture's; a fixture that skipped has said why.
[ -f "$build/repository.env" ] || skip "no repository in $build (the repository_setup fixture did not run or was skipped)"
# shellcheck disable=SC1091 # the fixture's
. "$build/repository.env"
kernel_inputs
# Why a driver of the test's own: Debian's kernel has neither a gpiomem
# driver nor the generic UIO one that a generic-uio node would bind.
for option in CONFIG_BCM2835_DEVGPIOMEM CONFIG_UIO_PDRV_GENIRQ; do
	if grep -q "^$option=" "$inputs/config"; then
		echo "$(cat "$inputs/kernel") has $option: the test's gpiomem driver is no longer needed" >&2
		exit 1
	fi
done

# gpiomem_module: the test's driver, built against Debian's headers of the
# board's kernel, with the host's kbuild tools of the same version; sets
# module and release.
gpiomem_module() {
	release=$(sed 's/^linux-image-//' "$inputs/kernel")
	headers=$cache/headers-$arch
	exec 8>>"$cache/.lock-headers-$arch"
	flock 8
	if [ "$(cat "$headers/release" 2>/dev/null)" != "$release" ]; then
		echo "fullsystem $name: fetching the headers of $release"
		rm -rf "$headers"
		host=$(dpkg --print-architecture)
		architectures=$arch,$host
		private_apt "$cache/apt-headers-$arch"
		papt_cache show --no-all-versions "linux-headers-$release:$arch" >"$apt/headers" 2>&1 ||
			{ cat "$apt/headers"; skip "linux-headers-$release:$arch is not in the archive"; }
		version=$(sed -n 's/^Version: //p' "$apt/headers")
		common=$(sed -n 's/^Depends: .*\(linux-headers-[^ ,]*-common\) .*/\1/p' "$apt/headers")
		kbuild=$(sed -n 's/^Depends: .*\(linux-kbuild-[0-9.]*\) .*/\1/p' "$apt/headers")
		if [ -z "$version" ] || [ -z "$common" ] || [ -z "$kbuild" ]; then
			cat "$apt/headers" >&2
			echo "cannot read the headers' version and dependencies" >&2
			exit 1
		fi
		(cd "$apt/debs" && papt -q download "linux-headers-$release:$arch" "$common" \
			"$kbuild:$host=$version") >"$apt/download.log" 2>&1 ||
			{ cat "$apt/download.log"; skip "apt-get download of the headers of $release failed"; }
		mkdir -p "$headers"
		for deb in "$apt/debs"/*.deb; do
			dpkg-deb -x "$deb" "$headers"
		done
		# Its Makefile includes the common one by its installed path.
		sed -i "s|^include /usr/src/|include $headers/usr/src/|" \
			"$headers/usr/src/linux-headers-$release/Makefile"
		rm -rf "$apt"
		echo "$release" >"$headers/release"
	fi
	exec 8>&-
	rm -rf "$work/gpiomem"
	cp -R "$source_dir/tests/fullsystem/gpiomem" "$work/gpiomem"
	make -C "$headers/usr/src/linux-headers-$release" M="$work/gpiomem" \
		CROSS_COMPILE="$multiarch-" modules >"$work/gpiomem.log" 2>&1 ||
		{ cat "$work/gpiomem.log" >&2; echo "the gpiomem driver does not build" >&2; exit 1; }
	module=$work/gpiomem/gpiomem.ko
	vermagic=$(tr '\0' '\n' <"$module" | sed -n 's/^vermagic=\([^ ]*\) .*/\1/p')
	[ "$vermagic" = "$release" ] || { echo "gpiomem.ko is for '$vermagic', not $release" >&2; exit 1; }
}
gpiomem_module

# The device tree as the firmware leaves it, with the Raspberry Pi kernel's
# gpiomem node.
firmware_tree gpiomem

# The root: fresh from mmdebstrap, with Debian's systemd, udev and kmod,
# then the project the Pi owner's way.
status=0
tarball=$(sh "$source_dir/tests/apt/root.sh" make bookworm "$arch" "$cache/roots" \
	systemd udev dbus kmod 2>"$work/root.err") || status=$?
[ "$status" -ne 77 ] || { cat "$work/root.err"; skip "$(tail -n 1 "$work/root.err")"; }
[ "$status" -eq 0 ] || { cat "$work/root.err" >&2; exit 1; }
root=$work/root
rm -rf "$root"
mkdir -p "$root"
# Out here, where its device nodes can be made.
tar -xf "$tarball" -C "$root"
status=0
sh "$source_dir/tests/apt/root.sh" run sh "$source_dir/tests/fullsystem/shipped_root.sh" \
	"$root" "$KELVARO_REPOSITORY_DIR" raspios >"$work/install.log" 2>&1 || status=$?
[ "$status" -ne 77 ] || { cat "$work/install.log"; skip "$(tail -n 1 "$work/install.log")"; }
[ "$status" -eq 0 ] || { cat "$work/install.log" >&2; echo "installing kelvaro in the root failed" >&2; exit 1; }
installed=$(date +%s)
echo "$name: $(cat "$inputs/kernel"), a bookworm root with kelvaro installed by apt, at $((installed - started)) s"
sed -n 's/^\(Setting up [^ ]*\).*/\1/p' "$work/install.log" | grep -E 'kelvaro|wiringpi' | sed "s/^/$name: apt: /"

# The driver, loaded before PID 1, where the Raspberry Pi kernel's own is
# already in place; the Raspberry Pi OS rule that gives its device the
# group gpio.
mkdir -p "$root/usr/lib/modules/$release/extra" "$root/etc/udev/rules.d"
cp "$module" "$root/usr/lib/modules/$release/extra/"
cat >"$root/init" <<EOF
#!/bin/sh
insmod /usr/lib/modules/$release/extra/gpiomem.ko
exec /usr/lib/systemd/systemd
EOF
chmod 0755 "$root/init"
echo 'SUBSYSTEM=="bcm2835-gpiomem", KERNEL=="gpiomem", GROUP="gpio", MODE="0660"' \
	>"$root/etc/udev/rules.d/99-com.rules"
# The test's reader of the device, to check what its mmap gives.
mkdir -p "$root/usr/local/bin"
"$multiarch-gcc" -O2 -static -o "$root/usr/local/bin/mapword" \
	"$source_dir/tests/fullsystem/gpiomem/mapword.c"
# What mmdebstrap leaves empty, for systemd's first boot to fill in.
echo 4b656c7661726f2d66756c6c73797374 >"$root/etc/machine-id"
console_service "$root/etc/systemd/system"
# Not needed to boot, and a third of the size.
rm -rf "$root/usr/share/doc" "$root/usr/share/man" "$root/usr/share/locale" \
	"$root/usr/share/info" "$root/usr/lib/$multiarch/gconv" "$root/var/cache/apt"/*.bin
# And Debian's lists; the repository's stay, for apt-cache policy.
ours=$(echo "${KELVARO_REPOSITORY_DIR#/}" | tr / _)
find "$root/var/lib/apt/lists" -maxdepth 1 -type f ! -name "*$ours*" ! -name lock -delete
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
unpacked=$(date +%s)
echo "$name: the initrd made in $((unpacked - installed)) s, $(($(wc -c <"$work/initrd.gz") / 1024)) kB"
# iomem=relaxed, as the other booted cases have it, for root's /dev/mem,
# which Debian's kernel otherwise keeps from a region a driver holds.
boot "$work/initrd.gz" "console=$console iomem=relaxed quiet systemd.show_status=false"

await "^fullsystem: up$" 300 || { fail "the guest did not boot"; console | tail -n 30 >&2; exit 1; }
booted=$(date +%s)
echo "$name: systemd up in $((booted - unpacked)) s"

check "Debian's systemd as PID 1, kelvaro installed by apt"
guest "systemctl is-system-running --wait" 120
state=$out
guest "cat /proc/1/comm; dpkg-query -W -f '\${Package} \${Status}\n' kelvaro wiringpi; apt-cache policy kelvaro | grep -c 'file:$KELVARO_REPOSITORY_DIR'"
echo "$out" | sed "s/^/$name: guest: /"
[ "$out" = "systemd
kelvaro install ok installed
wiringpi install ok installed
1" ] || fail "PID 1, the packages or their origin are not as installed by apt: $out"
if [ "$state" != running ]; then
	guest "systemctl --failed --no-legend"
	fail "the system is '$state', not running: $out"
fi
passed "systemd is PID 1 and the system is running; kelvaro and wiringpi installed from the repository"

check "/dev/gpiomem as Raspberry Pi OS has it"
guest "stat -c '%F %U:%G %a' /dev/gpiomem; udevadm info -q property /dev/gpiomem | grep -E '^(SUBSYSTEM|DEVNAME)=' | sort"
echo "$out" | sed "s/^/$name: guest: /"
[ "$out" = "character special file root:gpio 660
DEVNAME=/dev/gpiomem
SUBSYSTEM=bcm2835-gpiomem" ] || fail "/dev/gpiomem is not a root:gpio 0660 character device of udev's: $out"
# Its map, at offset 0 and at the GPIO block's own offset from the
# peripherals' base, against the block read through qemu's monitor:
# GPFSEL2 (BCM24 an output, from the boot unit) and GPLEV0.
for offset in 0 0x200000; do
	for at in 0x08 0x34; do
		guest "setpriv --reuid=owner --regid=owner --init-groups --reset-env mapword /dev/gpiomem $offset $((at / 4))"
		[ "$status:$out:$err" = "0:$(word $at):" ] ||
			fail "/dev/gpiomem's map at $offset, word $at: '$status:$out:$err', not the block's $(word $at)"
	done
done
passed "/dev/gpiomem: a character device, root:gpio 0660, by udev's rule, whose map at 0 is the GPIO block"

check "the board as the firmware leaves it"
guest "od -An -tx1 /proc/device-tree/system/linux,revision | tr -d ' '; tr -d '\\0' </proc/device-tree/serial-number; echo; findmnt -n /proc/cpuinfo || echo no mount"
echo "$out" | sed "s/^/$name: guest: /"
[ "$out" = "00$revision
$serial_number
no mount" ] || fail "the device tree does not give the board's revision and serial number, or /proc/cpuinfo is a mount: $out"
passed "revision $revision and serial number $serial_number from the device tree, /proc/cpuinfo the kernel's own"

check "pinhigh@5 at boot, exactly as packaged"
guest "systemctl is-enabled pinhigh@5; systemctl show -p Result -p ExecMainStatus -p DynamicUser -p SupplementaryGroups -p DropInPaths pinhigh@5; cmp /usr/lib/systemd/system/pinhigh@.service \"\$(systemctl show -P FragmentPath pinhigh@5)\" && echo packaged; dpkg -S /usr/lib/systemd/system/pinhigh@.service"
echo "$out" | sed "s/^/$name: guest: /"
[ "$out" = "enabled
Result=success
ExecMainStatus=1
DynamicUser=yes
SupplementaryGroups=gpio
DropInPaths=/run/systemd/generator/pinhigh@.service.d/gpiomem.conf
packaged
kelvaro: /usr/lib/systemd/system/pinhigh@.service" ] ||
	fail "pinhigh@5 is not enabled, the package's own, with only its generator's drop-in for /dev/gpiomem, run and exited 1: $out"
# Who opened /dev/gpiomem at boot, as the driver logs it: the boot unit's
# pinhigh, as a user of systemd's dynamic range (which no static user has,
# and which no longer resolves once the unit has ended), in the group gpio.
guest "journalctl -q -b -k -o cat | sed -n 's/^.*: opened by pinhigh\[[0-9]*\], //p' | head -n 1; getent group gpio | cut -d : -f 3"
echo "$out" | sed "s/^/$name: guest: the boot unit's opening, and gpio's gid: /"
opened=$(echo "$out" | sed -n 1p) gpio_gid=$(echo "$out" | sed -n 2p)
uid=$(echo "$opened" | sed -n 's/^uid \([0-9]*\) gid \([0-9]*\) groups.*/\1/p')
gid=$(echo "$opened" | sed -n 's/^uid [0-9]* gid \([0-9]*\) groups.*/\1/p')
if [ -z "$uid" ] || [ "$uid" -lt 61184 ] || [ "$uid" -gt 65519 ] || [ "$gid" != "$uid" ]; then
	fail "pinhigh@5 did not open /dev/gpiomem as a dynamic user: '$opened'"
else
	guest "getent passwd $uid || echo released"
	[ "$out" = released ] || fail "pinhigh@5's user $uid outlived it: $out"
fi
case "$opened " in
*" groups"*" $gpio_gid "*) ;;
*) fail "pinhigh@5 did not open /dev/gpiomem in the group gpio ($gpio_gid): '$opened'" ;;
esac
# That user, with no capability, could open /dev/gpiomem through its group
# alone, and nothing else: BCM24 HIGH is its doing.
lines "0/0 1/1 0/0" "after boot"
# Before sysinit.target, by systemd's own clock.
guest "systemctl show -P ExecMainExitTimestampMonotonic pinhigh@5; systemctl show -P ActiveEnterTimestampMonotonic sysinit.target; systemctl show -P InactiveExitTimestampMonotonic pinhigh@5"
exited=$(echo "$out" | sed -n 1p) reached=$(echo "$out" | sed -n 2p)
echo "$name: guest: pinhigh@5 started at $(echo "$out" | sed -n 3p) us, exited at $exited us (its TimeoutStartSec= is 90 s), sysinit.target reached at $reached us"
case $exited:$reached in
*[!0-9:]* | :* | *: | 0:*) fail "pinhigh@5 did not finish before sysinit.target: '$exited', '$reached'" ;;
*) [ "$exited" -lt "$reached" ] || fail "pinhigh@5 did not finish before sysinit.target" ;;
esac
passed "pinhigh@5 ran at boot as dynamic user $uid in the group gpio, before sysinit.target, and left BCM24 an output at HIGH"

# as_owner COMMAND: COMMAND typed as the board's user, who is in the group
# gpio and is not root, with the groups a login gives.
as_owner() {
	echo "setpriv --reuid=owner --regid=owner --init-groups --reset-env $1"
}
check "a user in the group gpio, not root, runs the tools"
guest "$(as_owner "sh -c 'id -un; id -Gn; test -r /dev/mem || echo no /dev/mem'")"
echo "$out" | sed "s/^/$name: guest: owner: /"
[ "$out" = "owner
owner gpio
no /dev/mem" ] || fail "the user is not owner, in gpio, without /dev/mem: $out"
guest "$(as_owner "kelvaro 4 5 6") >/tmp/owner.out 2>/tmp/owner.err & echo \$! >/tmp/owner.pid"
if waiting 30; then
	# What the library mapped, seen while the cycle waits: the device at
	# each block's offset from the peripherals' base, the GPIO block's
	# 0x200000 among them, which the device serves at any offset.
	guest "grep ' /dev/' /proc/\$(cat /tmp/owner.pid)/maps"
	echo "$out" | sed "s/^/$name: guest: kelvaro's map: /"
	maps=$(echo "$out" | awk '{ print $2, $3, $6 }')
	echo "$maps" | grep -qx 'rw-s 00200000 /dev/gpiomem' ||
		fail "kelvaro 4 5 6: the GPIO block is not mapped shared from /dev/gpiomem"
	! echo "$maps" | grep -qv ' /dev/gpiomem$' ||
		fail "kelvaro 4 5 6: a device other than /dev/gpiomem is mapped"
	guest "wait \$(cat /tmp/owner.pid); echo \$?; cat /tmp/owner.out /tmp/owner.err" 300
	[ "$out" = 1 ] || fail "kelvaro 4 5 6 as owner: exit status and output '$out', not 1 and none"
	lines "1/1 1/1 0/0" "kelvaro 4 5 6 as owner, its budget spent"
else
	fail "kelvaro 4 5 6 as owner: the cycle never waited"
fi
for tool in pinlow:0 pinhigh:1; do
	guest "$(as_owner "${tool%:*} 5")"
	[ "$status:$out:$err" = "1::" ] || fail "${tool%:*} 5 as owner: exit $status, '$out', '$err'"
	lines "1/1 1/${tool#*:} 0/0" "${tool%:*} 5 as owner"
done
passed "owner: kelvaro 4 5 6 through /dev/gpiomem alone, its budget spent with the pulse HIGH; pinlow 5 and pinhigh 5"

watched_killed

check "a gpiomem driver that comes up late"
# The driver taken away, the pulse an output LOW (as root, through /dev/mem),
# then pinhigh@5 started and the driver loaded DELAY s later: the unit
# waits for dev-gpiomem.device, then opens it as its dynamic user.
module_path=/usr/lib/modules/$release/extra/gpiomem.ko
for delay in 2 12; do
	guest "rmmod gpiomem && pinlow 5; test -e /dev/gpiomem && echo still; journalctl -q -n 0 --show-cursor | cut -d ' ' -f 3 >/tmp/cursor"
	[ -z "$out" ] || fail "the driver could not be taken away: $out, $err"
	lines "1/1 1/0 0/0" "the driver away, pinlow 5"
	guest "systemctl start pinhigh@5 & sleep $delay; insmod $module_path; wait \$!; echo \$?; systemctl show -P Result pinhigh@5" 90
	echo "$out" | sed "s/^/$name: guest: the driver $delay s late: /"
	[ "$out" = "0
success" ] || fail "the driver $delay s late: pinhigh@5 did not succeed: $out"
	lines "1/1 1/1 0/0" "the driver $delay s late"
	# shellcheck disable=SC2016 # expanded by the guest's shell
	guest 'journalctl -q -k -o cat --after-cursor="$(cat /tmp/cursor)" | sed -n "s/^.*: opened by pinhigh\[[0-9]*\], uid \([0-9]*\) .*/\1/p" | head -n 1'
	case $out in
	'' | *[!0-9]*) uid=0 ;;
	*) uid=$out ;;
	esac
	if [ "$uid" -lt 61184 ] || [ "$uid" -gt 65519 ]; then
		fail "the driver $delay s late: /dev/gpiomem was not opened by pinhigh as a dynamic user: '$out'"
	fi
done
# Past the wait: no driver at all, a loud failure that names the device.
guest "rmmod gpiomem && pinlow 5; journalctl -q -n 0 --show-cursor | cut -d ' ' -f 3 >/tmp/cursor"
waited=$(date +%s)
guest "systemctl start pinhigh@5; echo \$?; systemctl show -P Result -P ExecMainStatus pinhigh@5" 120
waited=$(($(date +%s) - waited))
result=$out
# shellcheck disable=SC2016 # expanded by the guest's shell
guest 'journalctl -q -o cat --after-cursor="$(cat /tmp/cursor)" -u pinhigh@5 -u dev-gpiomem.device; systemctl status --no-pager -n 5 pinhigh@5 | grep -c "no /dev/gpiomem came within"'
echo "$out" | sed "s/^/$name: guest: no driver: /"
case $result in
1*) ;;
*) fail "no driver: systemctl start pinhigh@5 did not fail: $result" ;;
esac
case $out in
*"Timed out waiting for device"*"pinhigh@5.service: no /dev/gpiomem came within the unit's 30 s wait: the kernel's gpiomem driver did not come up, so no pin was driven (see \"The boot unit\" in /usr/share/doc/kelvaro/docs/troubleshooting.md)"*"status=4/NOPERMISSION"*) ;;
*) fail "no driver: the journal does not name the missing device, its cause and the fix" ;;
esac
[ "$(echo "$out" | tail -n 1)" -ge 1 ] || fail "no driver: systemctl status pinhigh@5 does not show the line"
[ "$waited" -ge 30 ] || fail "no driver: pinhigh@5 failed after $waited s, before its 30 s wait"
lines "1/1 1/0 0/0" "no driver"
guest "insmod $module_path && systemctl start pinhigh@5"
lines "1/1 1/1 0/0" "the driver back"
passed "the driver loaded 2 s and 12 s after pinhigh@5 starts: BCM24 HIGH by the dynamic user; none: a loud failure after $waited s that names /dev/gpiomem"

echo "$name: $(($(date +%s) - started)) s in all: $((installed - started)) s to the installed root, $((booted - unpacked)) s to boot"
if [ "$failures" -ne 0 ]; then
	echo "fullsystem $name: $failures checks failed; the console: $work/console.log" >&2
	exit 1
fi
echo "fullsystem $name: all checks passed"
