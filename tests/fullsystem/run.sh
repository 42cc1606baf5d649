#!/bin/sh
# SPDX-License-Identifier: ISC
# Boots Debian's kernel on qemu's emulated Raspberry Pi with a busybox
# initramfs that holds the programs of the project's own .deb and the genuine
# wiringPi 2.44, then types commands on the guest's serial console and reads
# the GPIO block through qemu's monitor (QMP, xp). The kernels, device trees
# and busybox come from Debian's archive through a private apt state, and are
# kept in CACHE_DIR. Exits 77 (skipped) when its inputs cannot be had, except
# under CI, where that fails.
# usage: run.sh SOURCE_DIR BUILD_DIR raspi2b|raspi3b CACHE_DIR
set -eu

source_dir=$1
build=$2
board=$3
cache=$4
name=$board
work=$build/fullsystem-$board
mkdir -p "$work" "$cache"
work=$(cd "$work" && pwd)
cache=$(cd "$cache" && pwd)
. "$source_dir/tests/fullsystem/common.sh"

board_setup || {
	echo "usage: $0 SOURCE_DIR BUILD_DIR raspi2b|raspi3b CACHE_DIR" >&2
	exit 2
}
need "$qemu" cpio gzip apt-get dpkg-deb cpack readelf flock
kernel_inputs
genuine_library

# wiringPi's own gpio utility, of the same release, with which the guide has
# a Pi owner check the pulse line: its source lies beside the library's.
gpio_source=$(find "$library_source/" -path '*/gpio/gpio.c' | sed -n 1p)
[ -n "$gpio_source" ] || { echo "no source of wiringPi's gpio beside the library in $library_source" >&2; exit 1; }
tree=${gpio_source%/gpio/gpio.c}
"$multiarch-gcc" -O2 -w -I"$prefix/include" -I"$tree/wiringPi" -I"$tree/devLib" -o "$work/gpio" \
	"$tree/gpio/gpio.c" "$tree/gpio/readall.c" "$tree/gpio/pins.c" "$tree/devLib/gertboard.c" \
	"$tree/devLib/piFace.c" -L"$prefix/lib" -Wl,-rpath-link,"$prefix/lib" -lwiringPi -lpthread -lrt -lm \
	>"$work/gpio.log" 2>&1 || { cat "$work/gpio.log" >&2; exit 1; }

# The programs as the .deb installs them.
rm -rf "$work/root"
root=$work/root
mkdir -p "$root/bin" "$root/lib" "$root/usr/lib" "$root/etc" "$root/proc" \
	"$root/sys" "$root/dev" "$root/tmp"
package_files "$root"
cp "$prefix/lib/libwiringPi.so" "$root/usr/lib/"
cp "$inputs/busybox" "$root/bin/"
cp "$work/gpio" "$root/usr/bin/"
ln -s busybox "$root/bin/sh"
# The C library and whatever else the programs and the library need.
cp -L "$libc/$loader" "$root/lib/"
for needed in $(readelf -dW "$root/usr/bin/kelvaro" "$root/usr/lib/libwiringPi.so" "$root/usr/bin/gpio" |
	sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u); do
	if [ -f "$root/usr/lib/$needed" ]; then
		continue
	elif [ -f "$prefix/lib/$needed" ]; then
		cp -L "$prefix/lib/$needed" "$root/lib/"
	elif [ -f "$libc/$needed" ]; then
		cp -L "$libc/$needed" "$root/lib/"
	else
		echo "no $needed for $arch" >&2
		exit 1
	fi
done
printf 'root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nkmem:x:15:\nnogroup:x:65534:\n' >"$root/etc/group"
echo "$revision" >"$root/etc/board-revision"
# pid 1 stays this shell: it never execs away and never exits, so the
# kernel never panics, and each console shell it starts has the serial line
# as its controlling terminal, for Ctrl-C and Ctrl-Z.
cat >"$root/init" <<'EOF'
#!/bin/sh
/bin/busybox --install -s /bin
export PATH=/usr/local/bin:/usr/bin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
# The kernel prints no Hardware line (arm64) or revision 0000 (armhf); a
# board's firmware gives both, and wiringPi 2.44 finds the board by them.
sed '/^Hardware/d;/^Revision/d;/^Serial/d' /proc/cpuinfo >/etc/cpuinfo
printf 'Hardware\t: BCM2835\nRevision\t: %s\nSerial\t\t: 0000000000000000\n' \
	"$(cat /etc/board-revision)" >>/etc/cpuinfo
mount --bind /etc/cpuinfo /proc/cpuinfo
echo "fullsystem: up"
while :; do
	setsid cttyhack sh
done
EOF
chmod 755 "$root/init"
mkdir -p "$root/usr/local/bin"
# timed COMMAND...: runs COMMAND and keeps its start and end by the guest's
# clock, and its exit status, in /tmp/timed.
cat >"$root/usr/local/bin/timed" <<'EOF'
#!/bin/sh
read -r start _ </proc/uptime
status=0
"$@" || status=$?
read -r end _ </proc/uptime
echo "$start $end $status" >/tmp/timed
exit "$status"
EOF
chmod 755 "$root/usr/local/bin/timed"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet --owner=0:0 | gzip -1) \
	>"$work/initrd.gz"
unpacked=$(date +%s)
boot "$work/initrd.gz" "console=$console iomem=relaxed quiet"

# sense 0|1: the sense line's level (BCM25), set by a GPSET0 or GPCLR0 write
# from the guest, which qemu's GPIO block takes for an input too.
sense() {
	case $1 in
	1) guest "devmem $(hex $((gpio + 0x1c))) 32 0x02000000" ;;
	0) guest "devmem $(hex $((gpio + 0x28))) 32 0x02000000" ;;
	esac
}
# clean NAME: the last reply had exit status 1, no stdout and no stderr.
clean() {
	[ "$status" = 1 ] || fail "$1: exit status $status, not 1"
	[ -z "$out" ] || fail "$1: printed '$out'"
	[ -z "$err" ] || fail "$1: stderr '$err'"
}
# elapsed: sets seconds to the guest's time for the last timed command.
elapsed() {
	guest "cat /tmp/timed"
	seconds=$(echo "$out" | awk '{ printf "%.2f", $2 - $1 }')
}

await "fullsystem: up$" 300 || { fail "the guest did not boot"; console | tail -n 30 >&2; exit 1; }
booted=$(date +%s)
echo "$board: $(cat "$inputs/kernel") booted in $((booted - unpacked)) s"

check "the kernel's devices"
guest "uname -m; grep -o iomem=relaxed /proc/cmdline; ls -l /dev/mem; test -e /dev/gpiomem || echo no gpiomem"
echo "$out" | sed "s/^/$board: guest: /"
case $out in *"no gpiomem"*) ;; *) fail "this kernel has a /dev/gpiomem: the non-root cell below is wrong" ;; esac
# What the kernel itself tells of the board, under the stand-in.
guest "umount /proc/cpuinfo; grep -E '^(Hardware|Revision)' /proc/cpuinfo; mount --bind /etc/cpuinfo /proc/cpuinfo"
own=$(printf '%s' "$out" | tr '\t\n' '  ')
case $board:$own in
"raspi2b:Hardware : BCM2835 Revision : 0000" | raspi3b:) ;;
*) fail "the kernel's own cpuinfo says '$own'" ;;
esac
guest "grep -E '^(Hardware|Revision)' /proc/cpuinfo"
[ "$(printf '%s' "$out" | tr '\t\n' '  ')" = "Hardware : BCM2835 Revision : $revision" ] ||
	fail "the stand-in cpuinfo says '$out'"
passed "Debian's kernel, /dev/mem, no /dev/gpiomem; its cpuinfo says '$own', the stand-in's the board's revision"

check "pinhigh and pinlow set FSEL and the level"
# wiringPi pin:BCM line. BCM4 and BCM21 start as ALT0 (function 4), so
# that an output's FSEL bits must replace the old ones.
for bcm in 4 21; do
	register=$((4 * (bcm / 10)))
	shift=$((3 * (bcm % 10)))
	guest "devmem $(hex $((gpio + register))) 32 $(hex $((($(word "$register") & ~(7 << shift)) | (4 << shift))))"
done
[ "$(fsel 4) $(fsel 21)" = "4 4" ] || fail "BCM4 and BCM21 start as $(fsel 4) and $(fsel 21), not ALT0"
for pair in 7:4 0:17 29:21 5:24; do
	pin=${pair%:*} bcm=${pair#*:}
	register=$((4 * (bcm / 10)))
	shift=$((3 * (bcm % 10)))
	for tool in pinhigh:1 pinlow:0; do
		before=$(word "$register")
		guest "${tool%:*} $pin"
		clean "${tool%:*} $pin"
		expected=$(hex $(((before & ~(7 << shift)) | (1 << shift))))
		after=$(word "$register")
		[ "$after" = "$expected" ] ||
			fail "${tool%:*} $pin: GPFSEL$((register / 4)) $before became $after, not $expected"
		[ "$(level "$bcm")" = "${tool#*:}" ] || fail "${tool%:*} $pin: BCM$bcm is not ${tool#*:}"
	done
done
passed "pinhigh and pinlow on BCM4, 17, 21 and 24"

check "gpio read 5 reads the pulse line, as the guide checks it"
# The README's step 5, as root (the console's shell is root's).
for tool in pinhigh:1 pinlow:0 pinhigh:1; do
	guest "${tool%:*} 5; gpio read 5"
	[ "$status:$out:$err" = "0:${tool#*:}:" ] ||
		fail "${tool%:*} 5; gpio read 5: exit status $status, '$out', stderr '$err', not '${tool#*:}'"
	[ "$(level 24)" = "${tool#*:}" ] || fail "${tool%:*} 5: BCM24 is not ${tool#*:}"
done
passed "gpio read 5 prints 1 after pinhigh 5 and 0 after pinlow 5"

check "the usage reports touch nothing"
kelvaro_usage="Velmarch version 0.0.1
Error 0010
Not enough parameter"
pin_usage="Error 0010
Not enough parameter
there should be at least 1 parameters"
for command in kelvaro "kelvaro 4" "kelvaro 4 5" pinlow pinhigh; do
	case $command in kelvaro*) usage=$kelvaro_usage ;; *) usage=$pin_usage ;; esac
	before=$(block)
	guest "$command"
	[ "$status" = 1 ] || fail "$command: exit status $status"
	[ "$out" = "$usage" ] || fail "$command: printed '$out'"
	[ -z "$err" ] || fail "$command: stderr '$err'"
	[ "$(block)" = "$before" ] || fail "$command: changed the GPIO block"
done
passed "usage reports, the GPIO block unchanged"

check "a cycle with the sense line HIGH"
guest "pinlow 4; pinlow 5"
sense 1
guest "timed kelvaro 4 5 6"
clean "kelvaro 4 5 6, sense HIGH"
lines "1/1 1/1 0/1" "kelvaro 4 5 6, sense HIGH"
elapsed
passed "sense HIGH: latch and pulse HIGH after $seconds s"

check "a cycle whose budget is spent"
guest "pinlow 4; pinlow 5"
sense 0
send "timed kelvaro 4 5 6"
waiting 30 || fail "budget spent: the cycle never waited"
reply 120
clean "kelvaro 4 5 6, budget spent"
lines "1/1 1/1 0/0" "kelvaro 4 5 6, budget spent"
elapsed
spent=$seconds
passed "budget spent: latch and pulse HIGH after $spent s"

check "the sense line raised mid-wait"
guest "pinhigh 5"
guest "rm -f /tmp/timed; timed kelvaro 4 5 6 >/tmp/bgout 2>/tmp/bgerr & echo started"
if waiting 30; then
	guest "read -r raised _ </proc/uptime; devmem $(hex $((gpio + 0x1c))) 32 0x02000000; echo \$raised"
	raised=$out
	# The shell may reap the job before a wait could: timed keeps its status.
	i=0
	until guest "cat /tmp/timed" && [ -n "$out" ]; do
		i=$((i + 1))
		[ "$i" -lt 100 ] || break
		sleep 0.1
	done
	timed=$out
	guest "cat /tmp/bgout"
	bgout=$out
	guest "cat /tmp/bgerr"
	err=$out out=$bgout status=${timed##* }
	clean "sense raised mid-wait"
	lines "1/1 1/1 0/1" "sense raised mid-wait"
	after=$(echo "$timed $raised" | awk '{ printf "%.2f", $2 - $4 }')
	# Well inside the spent budget's time.
	echo "$after $spent" | awk '{ exit !($1 < $2 / 2) }' ||
		fail "sense raised mid-wait: the wait ended $after s after, against $spent s for a spent budget"
	passed "sense raised mid-wait: the wait ended $after s after, against $spent s for a spent budget"
else
	fail "sense raised mid-wait: the cycle never waited"
fi
sense 0

# A loop typed at the interactive shell: it goes on after a cycle that exits,
# and stops when one dies of SIGINT.
# shellcheck disable=SC2016 # expanded by the guest's shell
loop='for i in 1 2 3; do kelvaro 4 5 6; echo "cycle $i: $?"; done'
check "Ctrl-C on the console, to a loop of three cycles"
guest "pinhigh 5"
send "$loop"
if waiting 30; then
	printf '\003' >&3
	first=0
	if risen 10; then first=1; fi
	# Held: no further cycle pulls it LOW again.
	sleep 1
	# The line's status, before a marker's echo takes its place.
	printf '%s\n' 'interrupted=$?' >&3
	guest "echo \$interrupted"
	cycles=$(console | sed -n "/^BEGIN$((seq - 1))\$/,/^BEGIN$seq\$/p" | grep -c '^cycle ' || true)
	[ "$first$(level 24)" = 11 ] || fail "Ctrl-C: the pulse is not HIGH, and held"
	[ "$cycles" -eq 0 ] || fail "Ctrl-C: the loop went on ($cycles cycles ended)"
	[ "$out" = 130 ] || fail "Ctrl-C: the shell's status is $out, not 130"
	passed "Ctrl-C: the loop stopped at once (status 130), the pulse HIGH"
else
	fail "Ctrl-C: the cycle never waited"
fi

# A script of the same loop: the whole job stops, and fg continues it.
check "Ctrl-Z on the console, to a script of three cycles, then fg"
guest "pinhigh 5"
send "sh -c '$loop'"
if waiting 30; then
	printf '\032' >&3
	first=0
	if risen 10; then first=1; fi
	# Held: no further cycle pulls it LOW again.
	sleep 1
	# shellcheck disable=SC2016 # expanded by the guest's shell
	guest 'jobs; for pid in $(pidof kelvaro); do cut -d " " -f 3 /proc/$pid/stat; done'
	[ "$first$(level 24)" = 11 ] || fail "Ctrl-Z: the pulse is not HIGH, and held"
	case $out in *Stopped*) ;; *) fail "Ctrl-Z: the job is not stopped: $out" ;; esac
	[ "$(echo "$out" | tail -n 1)" = T ] || fail "Ctrl-Z: kelvaro is not stopped: $out"
	# The next two cycles end at once.
	sense 1
	guest "fg" 60
	cycles=$(echo "$out" | grep '^cycle ' | tr '\n' ' ')
	[ "$cycles" = "cycle 1: 1 cycle 2: 1 cycle 3: 1 " ] ||
		fail "Ctrl-Z: after fg the cycles ended '$cycles', not 1, 1, 1"
	lines "1/1 1/1 0/1" "Ctrl-Z, then fg"
	passed "Ctrl-Z: the pulse HIGH, stopped until fg, then exit 1, and the script went on"
	sense 0
else
	fail "Ctrl-Z: the cycle never waited"
fi

check "SIGTERM and SIGKILL from a guest shell"
for signal in TERM:143 KILL:137; do
	guest "pinhigh 5"
	guest "kelvaro 4 5 6 & echo \$! >/tmp/pid"
	if waiting 30; then
		guest "kill -${signal%:*} \$(cat /tmp/pid); wait \$(cat /tmp/pid)"
		[ "$status" = "${signal#*:}" ] ||
			fail "SIG${signal%:*}: wait gave $status, not ${signal#*:} (death by SIG${signal%:*})"
		if [ "${signal%:*}" = TERM ]; then
			lines "1/1 1/1 0/0" "SIGTERM"
		else
			lines "1/1 1/0 0/0" "SIGKILL"
			guest "pinhigh 5"
			clean "pinhigh 5 after SIGKILL"
			lines "1/1 1/1 0/0" "pinhigh 5 after SIGKILL"
		fi
	else
		fail "SIG${signal%:*}: the cycle never waited"
	fi
done
passed "SIGTERM: death by SIGTERM, the pulse HIGH; SIGKILL: the pulse LOW, and pinhigh 5 sets it HIGH"

check "failed set-ups"
guest "pinlow 4; pinlow 5"
before=$(block)
for command in "kelvaro 4 5 6" "pinhigh 5"; do
	# Not root, with no /dev/gpiomem: the library ends the process itself.
	guest "su -s /bin/sh nobody -c '$command'"
	[ "$status" = 1 ] || fail "$command, not root: exit status $status"
	[ -z "$out" ] || fail "$command, not root: printed '$out'"
	case $err in
	*"GPIO set-up failed"*) fail "$command, not root: the tool went on: $err" ;;
	*"Unable to open /dev/mem or /dev/gpiomem"*) ;;
	*) fail "$command, not root: stderr '$err'" ;;
	esac
	# The kernel's own /proc/cpuinfo: a board wiringPi 2.44 does not know.
	guest "umount /proc/cpuinfo; $command; s=\$?; mount --bind /etc/cpuinfo /proc/cpuinfo; (exit \$s)"
	[ "$status" = 1 ] || fail "$command, unknown board: exit status $status"
	[ -z "$out" ] || fail "$command, unknown board: printed '$out'"
	[ -n "$err" ] || fail "$command, unknown board: the library said nothing"
	# Without WIRINGPI_CODES the library ends the process, not the tool.
	case $err in *"GPIO set-up failed"*) fail "$command, unknown board: the tool went on: $err" ;; esac
	echo "$err" | sed "s/^/$board: $command, the kernel's own cpuinfo: /"
	# With WIRINGPI_CODES the Pi 2's failed mapping comes back to the tool,
	# which says so; the Pi 3's missing Hardware line still ends it.
	guest "umount /proc/cpuinfo; WIRINGPI_CODES=1 $command; s=\$?; mount --bind /etc/cpuinfo /proc/cpuinfo; (exit \$s)"
	[ "$status" = 1 ] || fail "$command, unknown board, WIRINGPI_CODES: exit status $status"
	case $board:$err in
	"raspi2b:${command%% *}: GPIO set-up failed") ;;
	raspi3b:*"Unable to determine board revision"*) ;;
	*) fail "$command, unknown board, WIRINGPI_CODES: stderr '$err'" ;;
	esac
	[ "$(block)" = "$before" ] || fail "$command: a failed set-up changed the GPIO block"
done
passed "failed set-ups: exit 1, the library's message (or the tool's, with WIRINGPI_CODES), the GPIO block untouched"

echo "$board: $(($(date +%s) - started)) s in all, $((booted - unpacked)) s to boot"
if [ "$failures" -ne 0 ]; then
	echo "fullsystem $board: $failures checks failed; the console: $work/console.log" >&2
	exit 1
fi
echo "fullsystem $board: all checks passed"
