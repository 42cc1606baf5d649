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

# The root: a board's, fresh from mmdebstrap, with Debian's systemd, udev
# and kmod (the one the apt cases start from), then the project the Pi
# owner's way.
status=0
tarball=$(sh "$source_dir/tests/apt/root.sh" make bookworm "$arch" "$cache/roots" @board \
	2>"$work/root.err") || status=$?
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
# qemu's trace of every write to the board's devices, switched on only
# around the door controller's cycles, gives the GPIO block's writes.
qemu_options="-d trace:memory_region_ops_write -D $work/trace.log"
boot "$work/initrd.gz" "console=$console iomem=relaxed quiet systemd.show_status=false"
monitor "trace-event memory_region_ops_write off" >/dev/null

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

# The door controller's unit, turnstile.service, as packaged: started by a
# user who is in the package's group turnstile and not in gpio, through the
# package's polkit rule, as polkitd itself reads it.

# trace_mark: the start of the GPIO block's writes that writes reads.
trace_mark() {
	traced=$(wc -l <"$work/trace.log")
}
# writes: the latch's and the pulse line's levels written since the mark,
# in order, as qemu's trace gives the GPSET0 (0x1c) and GPCLR0 (0x28)
# writes, e.g. "latch HIGH,pulse LOW,pulse HIGH,".
writes() {
	sleep 0.5
	tail -n +"$((traced + 1))" "$work/trace.log" | awk '
		/memory_region_ops_write/ && match($0, /addr 0x[0-9a-f]*/) {
			addr = substr($0, RSTART + 5, RLENGTH - 5)
			if (!match($0, /value 0x[0-9a-f]*/)) next
			value = substr($0, RSTART + 8, RLENGTH - 8)
			if (addr ~ /20001c$/) level = "HIGH"; else if (addr ~ /200028$/) level = "LOW"; else next
			v = 0
			for (i = 1; i <= length(value); i++) v = v * 16 + index("0123456789abcdef", substr(value, i, 1)) - 1
			if (int(v / 8388608) % 2) printf "latch %s,", level
			if (int(v / 16777216) % 2) printf "pulse %s,", level
		}'
}
# after_last_low WRITES: whether a pulse HIGH follows the last pulse LOW.
after_last_low() {
	case ${1##*pulse LOW,} in
	*"pulse HIGH,"*) return 0 ;;
	*) return 1 ;;
	esac
}
# mark: keeps the journal's cursor, which the checks read from.
mark() {
	guest "journalctl -q -n 0 --show-cursor | cut -d ' ' -f 3 >/tmp/cursor"
}
# settled_jobs: waits until systemd has no job left, a restore's among them.
settled_jobs() {
	# shellcheck disable=SC2016 # expanded by the guest's shell
	guest 'i=0; while [ -n "$(systemctl list-jobs --no-legend)" ]; do i=$((i + 1)); [ $i -lt 300 ] || break; sleep 0.2; done; systemctl list-jobs --no-legend' 120
	[ -z "$out" ] || fail "jobs still left: $out"
}
# as_user USER COMMAND: COMMAND typed as USER, with the groups a login gives
# and no terminal to ask a password on.
as_user() {
	echo "setpriv --reuid=$1 --regid=$1 --init-groups --reset-env $2 </dev/null"
}
# start_cycle N: the controller's systemctl start turnstile, typed in the
# background, its output and exit status into /tmp/startN.out.
start_cycle() {
	echo "{ $(as_user controller "systemctl start turnstile"); echo \"exit: \$?\"; } >/tmp/start$1.out 2>&1 &"
}
# start_result N: waits for start N to end; sets out to its output, the
# exit status last.
start_result() {
	guest "i=0; until grep -q '^exit: ' /tmp/start$1.out; do i=\$((i + 1)); [ \$i -lt 1500 ] || break; sleep 0.2; done; cat /tmp/start$1.out" 320
}
monitor "trace-event memory_region_ops_write on" >/dev/null

check "the controller's group: who the users are"
guest "$(as_user controller "id -Gn"); $(as_user stranger "id -Gn"); stat -c '%a %U:%G' /usr/share/polkit-1/rules.d/60-kelvaro.rules"
echo "$out" | sed "s/^/$name: guest: /"
[ "$out" = "controller turnstile
stranger
644 root:root" ] || fail "controller is not in turnstile alone, stranger not in no group, or the rule is not the package's: $out"
passed "controller is in the group turnstile (made by the package's postinst) and not in gpio; stranger is in neither"

check "two starts of turnstile at once, by the controller: one cycle, its result to both"
mark
trace_mark
guest "$(start_cycle 1) $(start_cycle 2) :"
if waiting 60; then
	# The cycle's kelvaro, as the driver logs its opening: a dynamic user in
	# the group gpio, not the controller.
	start_result 1
	first=$out
	start_result 2
	[ "$first:$out" = "exit: 0:exit: 0" ] || fail "two starts: systemctl start did not return the cycle's success to both: $first, $out"
	settled_jobs
	cycle_writes=$(writes)
	echo "$name: two starts: the GPIO block's writes: $cycle_writes"
	case $cycle_writes in
	"latch HIGH,pulse LOW,pulse HIGH,"*"pulse HIGH,") ;;
	*) fail "two starts: the writes are not latch HIGH, pulse LOW, then pulse HIGH: $cycle_writes" ;;
	esac
	lows=$(echo "$cycle_writes" | grep -o 'pulse LOW' | wc -l)
	[ "$lows" = 1 ] || fail "two starts: the pulse went LOW $lows times, not once"
	# shellcheck disable=SC2016 # expanded by the guest's shell
	guest 'journalctl -q -o cat -u turnstile -u turnstile-restore --after-cursor="$(cat /tmp/cursor)" | grep -E "^turnstile(-restore)?\.service: Deactivated successfully\.$"; journalctl -q -b -k -o cat | sed -n "s/^.*: opened by kelvaro\[[0-9]*\], //p" | tail -n 1'
	echo "$out" | sed "s/^/$name: two starts: guest: /"
	case $out in
	"turnstile.service: Deactivated successfully.
turnstile-restore.service: Deactivated successfully.
uid "*" groups"*" $gpio_gid"*) ;;
	*) fail "two starts: not one cycle, then its restore, by a user in gpio: $out" ;;
	esac
	lines "1/1 1/1 0/0" "two starts"
else
	# shellcheck disable=SC2016 # expanded by the guest's shell
	guest 'cat /tmp/start1.out /tmp/start2.out; journalctl -q -o cat -u turnstile --after-cursor="$(cat /tmp/cursor)"'
	fail "two starts: the cycle never waited: $out"
fi
passed "two starts at once: one cycle (one pulse LOW), its budget spent, both starts returned 0, then turnstile-restore"

check "the controller is refused all but that start, with no pin call"
before=$(block)
trace_mark
# refused: each line WHO|COMMAND|MESSAGE, typed as WHO, must fail with
# MESSAGE.
refused() {
	while IFS='|' read -r who command said; do
		guest "$(as_user "$who" "$command")"
		echo "$name: $who: $command: exit $status: $err$out" | tr '\n' ' ' | sed 's/ *$//'
		echo
		[ "$status" -ne 0 ] || fail "$who: $command succeeded"
		case "$err$out" in
		*"$said"*) ;;
		*) fail "$who: $command: not refused with '$said'" ;;
		esac
	done
}
refused <<'CASES'
controller|pinlow 5|Permission denied
controller|cat /dev/gpiomem|/dev/gpiomem: Permission denied
controller|cat /dev/mem|/dev/mem: Permission denied
controller|systemctl start pinhigh@5|Interactive authentication required.
controller|systemd-run /usr/bin/pinlow 5|Interactive authentication required.
stranger|systemctl start turnstile|Interactive authentication required.
CASES
# A pin in /etc/default/kelvaro that is none: the cycle fails at once, and
# its restore too, each with its line.
mark
guest "printf 'PULSE=abc\n' >/etc/default/kelvaro; $(as_user controller "systemctl start turnstile") 2>&1 | head -n 1; rm /etc/default/kelvaro"
echo "$name: PULSE=abc: $out"
case $out in
"Job for turnstile.service failed"*) ;;
*) fail "PULSE=abc: systemctl start did not fail: $out" ;;
esac
settled_jobs
# shellcheck disable=SC2016 # expanded by the guest's shell
guest 'journalctl -q -o cat -u turnstile -u turnstile-restore --after-cursor="$(cat /tmp/cursor)" | grep "not a wiringPi pin"; systemctl reset-failed turnstile turnstile-restore'
[ "$out" = "turnstile.service: PULSE=abc is not a wiringPi pin from 0 to 31 (/etc/default/kelvaro), so no pin was driven
turnstile-restore.service: PULSE=abc is not a wiringPi pin from 0 to 31 (/etc/default/kelvaro), so no pin was driven" ] ||
	fail "PULSE=abc: the journal does not say why, for the cycle and its restore: $out"
[ "$(block)" = "$before" ] || fail "a refused command changed the GPIO block"
[ -z "$(writes)" ] || fail "a refused command wrote to the GPIO block: $(writes)"
passed "refused, by the kernel or polkit, with the GPIO block unwritten: pinlow 5, /dev/gpiomem, /dev/mem, another unit, systemd-run; stranger's start; PULSE=abc in /etc/default/kelvaro"

# Each end of the controller's cycle that is not its own, by root, after a
# restore held in progress as the cycle is started: the cycle waits for it,
# and after the cycle's end a restore runs again, in a unit of its own.
guest "mkdir -p /run/systemd/system/turnstile-restore.service.d && printf '%s\n' '[Service]' 'ExecStartPost=/bin/sh -c \"until [ -e /run/kelvaro-release ]; do sleep 0.1; done\"' >/run/systemd/system/turnstile-restore.service.d/hold.conf && systemctl daemon-reload"
while IFS='|' read -r what setup action ending; do
	check "the controller's cycle after a held restore, ended by $what"
	guest "rm -f /run/kelvaro-release; $setup systemctl start --no-block turnstile-restore"
	# shellcheck disable=SC2016 # expanded by the guest's shell
	guest 'i=0; until [ "$(systemctl show -P SubState turnstile-restore)" = start-post ]; do i=$((i + 1)); [ $i -lt 300 ] || break; sleep 0.1; done; systemctl show -P SubState turnstile-restore'
	[ "$out" = start-post ] || fail "$what: the restore is not held: $out"
	mark
	trace_mark
	guest "$(start_cycle 0) sleep 2; systemctl list-jobs --no-legend | awk '{ print \$2, \$3, \$4 }' | sort"
	echo "$out" | sed "s/^/$name: $what: held: jobs: /"
	[ "$out" = "turnstile-restore.service start running
turnstile.service start waiting" ] || fail "$what: the cycle does not wait for the held restore: $out"
	[ "$(level 24)" = 1 ] || fail "$what: the pulse went LOW while the restore was held"
	guest "touch /run/kelvaro-release"
	if waiting 60; then
		if [ "$what" = "systemctl kill -s KILL" ]; then
			# The cycle held still (SIGSTOP), so that every pin call in
			# the trace would be the refused commands'.
			guest "kill -STOP \$(systemctl show -P MainPID turnstile)"
			cycle_traced=$traced
			trace_mark
			refused <<'REFUSED'
controller|systemctl stop turnstile|Interactive authentication required.
controller|systemctl kill turnstile|Interactive authentication required.
controller|systemctl set-property turnstile MemoryMax=64K|Interactive authentication required.
controller|systemctl restart turnstile|Interactive authentication required.
REFUSED
			[ -z "$(writes)" ] || fail "a refused command wrote to the GPIO block: $(writes)"
			guest "systemctl is-active turnstile"
			[ "$out" = activating ] || fail "after the refused commands the cycle is '$out', not still activating"
			traced=$cycle_traced
		fi
		guest "$action"
		start_result 0
		echo "$out" | sed "s/^/$name: $what: the controller's systemctl start: /"
		case $out in
		*"exit: 0") fail "$what: systemctl start returned 0" ;;
		"Job for turnstile.service failed"*"exit: "* | "Job for turnstile.service canceled"*"exit: "*) ;;
		*) fail "$what: systemctl start did not return the cycle's failure: $out" ;;
		esac
		settled_jobs
		# shellcheck disable=SC2016 # expanded by the guest's shell
		guest 'journalctl -q -o cat -u turnstile -u turnstile-restore --after-cursor="$(cat /tmp/cursor)" | grep -E "^turnstile(-restore)?\.service: (Deactivated successfully|Failed with result|Main process exited|Control process exited|State)"'
		echo "$out" | sed "s/^/$name: $what: journal: /"
		case $out in
		*"$ending"*"turnstile-restore.service: Deactivated successfully.") ;;
		*) fail "$what: the journal does not say '$ending', then a restore" ;;
		esac
		cycle_writes=$(writes)
		echo "$name: $what: the GPIO block's writes: $cycle_writes"
		case $cycle_writes in
		"latch HIGH,pulse LOW,"*) ;;
		*) fail "$what: not latch HIGH, then pulse LOW, once the restore was let go: $cycle_writes" ;;
		esac
		after_last_low "$cycle_writes" || fail "$what: no pulse HIGH written after the cycle's last LOW"
		lines "1/1 1/1 0/0" "$what"
	else
		# shellcheck disable=SC2016 # expanded by the guest's shell
		guest 'cat /tmp/start0.out; journalctl -q -o cat -u turnstile --after-cursor="$(cat /tmp/cursor)"'
		fail "$what: the cycle never waited: $out"
	fi
	guest "rm -rf /run/systemd/system/turnstile.service.d /run/systemd/system.control/turnstile.service.d; systemctl daemon-reload; systemctl reset-failed turnstile"
	passed "$what: the cycle waited for the held restore, then the pulse LOW, $ending, a restore after it, and BCM24 an output at HIGH"
done <<'CASES'
systemctl kill -s KILL||systemctl kill -s KILL turnstile|turnstile.service: Main process exited, code=killed, status=9/KILL
MemoryMax lowered mid-wait||systemctl set-property --runtime turnstile MemoryMax=64K|turnstile.service: Failed with result 'oom-kill'.
a stop timeout of 10 ms|mkdir -p /run/systemd/system/turnstile.service.d && printf '[Service]\nTimeoutStopSec=10ms\n' >/run/systemd/system/turnstile.service.d/timeout.conf && systemctl daemon-reload &&|systemctl stop turnstile|turnstile.service: Failed with result
CASES
guest "rm -rf /run/systemd/system/turnstile-restore.service.d /run/kelvaro-release; systemctl daemon-reload"
monitor "trace-event memory_region_ops_write off" >/dev/null

check "the board's user taken out of gpio, as the door controller's page tells"
command=$(grep -o 'sudo gpasswd -d pi gpio' "$source_dir/docs/door-controller.md" | sed 's/^sudo //; s/ pi / owner /')
[ -n "$command" ] || { echo "docs/door-controller.md does not take the user pi out of gpio" >&2; exit 1; }
before=$(block)
guest "$command >/dev/null; $(as_owner "sh -c 'id -Gn; pinlow 5'")"
echo "$name: $command: exit $status: $out $err" | tr '\n' ' ' | sed 's/ *$//'
echo
case $status:$out:$err in
"1:owner:"*"Permission denied"*) ;;
*) fail "$command: owner is still in gpio, or pinlow 5 was not refused" ;;
esac
[ "$(block)" = "$before" ] || fail "$command: pinlow 5 changed the GPIO block"
passed "$command: owner is in gpio no more, and pinlow 5 is refused with the kernel's Permission denied"

echo "$name: $(($(date +%s) - started)) s in all: $((installed - started)) s to the installed root, $((booted - unpacked)) s to boot"
if [ "$failures" -ne 0 ]; then
	echo "fullsystem $name: $failures checks failed; the console: $work/console.log" >&2
	exit 1
fi
echo "fullsystem $name: all checks passed"
