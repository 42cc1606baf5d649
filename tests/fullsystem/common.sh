# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# What the full-system cases share, sourced by each: Debian's kernel and
# device tree for the board, a private apt state, the genuine wiringPi 2.44,
# the .deb's files, qemu with its console and monitor on fifos, and the GPIO
# block read through the monitor.
# The caller sets source_dir, build, cache, work, board and name (for its
# messages); the variables set here are the caller's.
# shellcheck disable=SC2034,SC2154

started=$(date +%s)

skip() {
	if [ "${CI:-}" = true ]; then
		echo "fullsystem $name FAILED: $1 (a skip is a failure under CI)" >&2
		exit 1
	fi
	echo "fullsystem $name SKIPPED: $1"
	exit 77
}

# board_setup: the board's architecture, kernel, device tree and console.
board_setup() {
	case $board in
	raspi2b)
		arch=armhf kernel_package=linux-image-armmp dtb=bcm2836-rpi-2-b.dtb
		qemu=qemu-system-arm console=ttyAMA0 revision=a21041
		libc=/usr/arm-linux-gnueabihf/lib loader=ld-linux-armhf.so.3
		multiarch=arm-linux-gnueabihf
		;;
	raspi3b)
		arch=arm64 kernel_package=linux-image-arm64 dtb=bcm2837-rpi-3-b.dtb
		qemu=qemu-system-aarch64 console=ttyS1 revision=a02082
		libc=/usr/aarch64-linux-gnu/lib loader=ld-linux-aarch64.so.1
		multiarch=aarch64-linux-gnu
		;;
	*) return 1 ;;
	esac
}

# need TOOL...: skips unless each is installed.
need() {
	for tool in "$@"; do
		command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/install-deps.sh test)"
	done
}

# private_apt DIR: a fresh apt state of its own in DIR, for the board's
# architecture (or the architectures, comma-separated, if set): the host's sources list, and
# lists, cache and status of its own, so that the host's apt state is never
# changed. papt and papt_cache then run apt-get and apt-cache on it.
private_apt() {
	apt=$1
	rm -rf "$apt"
	mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/sources.list.d" \
		"$apt/preferences.d" "$apt/debs"
	: >"$apt/status"
	: >"$apt/sources.list"
	[ ! -f /etc/apt/sources.list ] || cp /etc/apt/sources.list "$apt/sources.list"
	for list in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
		[ ! -f "$list" ] || cp "$list" "$apt/sources.list.d/"
	done
	papt -q update >"$apt/update.log" 2>&1 ||
		{ cat "$apt/update.log"; skip "apt-get update failed: Debian's archive cannot be reached"; }
}
papt() {
	apt-get -o Dir::State="$apt" -o Dir::State::Lists="$apt/lists" \
		-o Dir::State::status="$apt/status" -o Dir::Cache="$apt" \
		-o Dir::Cache::Archives="$apt/archives" \
		-o Dir::Etc::SourceList="$apt/sources.list" \
		-o Dir::Etc::SourceParts="$apt/sources.list.d" \
		-o Dir::Etc::Preferences="$apt/preferences" \
		-o Dir::Etc::PreferencesParts="$apt/preferences.d" \
		-o APT::Architecture="$arch" -o APT::Architectures="${architectures:-$arch}" \
		-o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)" "$@"
}
papt_cache() {
	apt-cache -o Dir::State="$apt" -o Dir::State::Lists="$apt/lists" \
		-o Dir::State::status="$apt/status" -o Dir::Cache="$apt" \
		-o Dir::Etc::SourceList="$apt/sources.list" \
		-o Dir::Etc::SourceParts="$apt/sources.list.d" \
		-o APT::Architecture="$arch" -o APT::Architectures="${architectures:-$arch}" "$@"
}

# kernel_inputs: Debian's kernel (its package too, kernel.deb), device
# tree and busybox for the board, in $inputs, fetched once for every case of
# every build that boots one. One caller fetches at a time.
kernel_inputs() {
	inputs=$cache/kernel-$arch
	exec 8>>"$cache/.lock-kernel-$arch"
	flock 8
	if [ ! -f "$inputs/vmlinuz" ] || [ ! -f "$inputs/$dtb" ] || [ ! -f "$inputs/busybox" ] ||
		[ ! -f "$inputs/kernel.deb" ]; then
		echo "fullsystem $name: fetching $kernel_package and busybox-static for $arch"
		rm -rf "$inputs"
		private_apt "$cache/apt-kernel-$arch"
		# The metapackage names the kernel package of the day.
		kernel=$(papt_cache show --no-all-versions "$kernel_package" 2>/dev/null |
			sed -n 's/^Depends: \(linux-image-[^ ,]*\).*/\1/p')
		[ -n "$kernel" ] || skip "$kernel_package:$arch is not in the archive"
		(cd "$apt/debs" && papt -q download "$kernel" busybox-static) \
			>"$apt/download.log" 2>&1 ||
			{ cat "$apt/download.log"; skip "apt-get download of $kernel and busybox-static failed"; }
		mkdir -p "$apt/unpacked" "$inputs"
		for deb in "$apt/debs"/*.deb; do
			dpkg-deb -x "$deb" "$apt/unpacked"
		done
		cp "$apt/unpacked/boot/vmlinuz-${kernel#linux-image-}" "$inputs/vmlinuz"
		cp "$apt/unpacked/boot/config-${kernel#linux-image-}" "$inputs/config"
		find "$apt/unpacked/usr/lib/$kernel" -name "$dtb" -exec cp {} "$inputs/" \;
		cp "$apt/unpacked/bin/busybox" "$inputs/busybox"
		cp "$apt/debs/${kernel}_"*.deb "$inputs/kernel.deb"
		echo "$kernel" >"$inputs/kernel"
		rm -rf "$apt"
		[ -f "$inputs/$dtb" ] || { echo "no $dtb in $kernel" >&2; exit 1; }
	fi
	exec 8>&-
}

# raspi_firmware: Debian's raspi-firmware package, which is in the
# component non-free-firmware, in $inputs, fetched once; sets firmware_deb.
raspi_firmware() {
	firmware_deb=$cache/raspi-firmware/raspi-firmware.deb
	exec 8>>"$cache/.lock-raspi-firmware"
	flock 8
	if [ ! -f "$firmware_deb" ]; then
		echo "fullsystem $name: fetching raspi-firmware"
		private_apt "$cache/apt-raspi-firmware"
		# The host's own sources, with that component too.
		sed -i '/non-free-firmware/!s/^\(Components:.*\)$/\1 non-free-firmware/' "$apt/sources.list.d/"*.sources 2>/dev/null || true
		sed -i '/non-free-firmware/!s/^\(deb [^#]*[^ #]\)[ ]*$/\1 non-free-firmware/' "$apt/sources.list" "$apt/sources.list.d/"*.list 2>/dev/null || true
		papt -q update >"$apt/update.log" 2>&1 ||
			{ cat "$apt/update.log"; skip "apt-get update failed: Debian's archive cannot be reached"; }
		(cd "$apt/debs" && papt -q download raspi-firmware) >"$apt/download.log" 2>&1 ||
			{ cat "$apt/download.log"; skip "apt-get download of raspi-firmware (non-free-firmware) failed"; }
		mkdir -p "$cache/raspi-firmware"
		cp "$apt/debs"/raspi-firmware_*.deb "$firmware_deb"
		rm -rf "$apt"
	fi
	exec 8>&-
}

# firmware_tree gpiomem|none: device_tree, the board's device tree as a Pi's
# firmware leaves it: qemu gives Debian's as it is, and the firmware adds
# the board's revision and serial number, which wiringPi reads; with
# gpiomem, the node that Raspberry Pi's own tree has too.
firmware_tree() {
	serial_number=00000000c0ffee42
	device_tree=$work/$dtb
	cp "$inputs/$dtb" "$device_tree"
	fdtput -c "$device_tree" /system
	fdtput -t x "$device_tree" /system linux,revision "$revision"
	fdtput -t x "$device_tree" /system linux,serial 0 "${serial_number#00000000}"
	fdtput -t s "$device_tree" / serial-number "$serial_number"
	if [ "$1" = gpiomem ]; then
		fdtput -c "$device_tree" /soc/gpiomem
		fdtput -t s "$device_tree" /soc/gpiomem compatible brcm,bcm2835-gpiomem
		fdtput -t x "$device_tree" /soc/gpiomem reg 7e200000 1000
	fi
}

# console_service UNITS: a root shell on the board's serial console once the
# system is up, for the test to type on, as a unit in the directory UNITS,
# and the gettys, which would want the same tty, masked.
console_service() {
	mkdir -p "$1/multi-user.target.wants"
	cat >"$1/fullsystem-console.service" <<EOF
[Unit]
Description=A root shell on the serial console, for the test
After=multi-user.target

[Service]
# Said by the shell's own process, once the tty is its: what is typed after
# it reaches the shell.
ExecStart=/bin/sh -c 'echo fullsystem: up; PS1= exec /bin/sh'
StandardInput=tty-force
StandardOutput=tty
TTYPath=/dev/$console
Restart=always

[Install]
WantedBy=multi-user.target
EOF
	ln -sf ../fullsystem-console.service "$1/multi-user.target.wants/"
	ln -sf /dev/null "$1/getty@.service"
	ln -sf /dev/null "$1/serial-getty@.service"
}

# genuine_library: the genuine wiringPi 2.44 built for the board's
# architecture, in the cache the genuine cells build theirs in; sets prefix
# and library_source, its source tree.
genuine_library() {
	status=0
	# WIRINGPI_SOURCE would build another tree than 2.44.
	(unset WIRINGPI_SOURCE && sh "$source_dir/tests/genuine/library.sh" 2.44 "$arch" "$cache/wiringpi" \
		>"$work/library.out" 2>"$work/library.err") || status=$?
	if [ "$status" -eq 77 ]; then
		cat "$work/library.out" "$work/library.err"
		skip "the genuine wiringPi 2.44 cannot be built here"
	fi
	[ "$status" -eq 0 ] || { cat "$work/library.out" "$work/library.err" >&2; exit 1; }
	prefix=$(tail -n 1 "$work/library.out")
	[ -f "$prefix/lib/libwiringPi.so" ] || { echo "no libwiringPi.so under '$prefix'" >&2; exit 1; }
	library_source=$cache/wiringpi/source-2.44
}

# package_files ROOT: the files of the build's own .deb, unpacked into ROOT.
package_files() {
	rm -rf "$work/deb"
	deb=$(sh "$source_dir/tests/build_deb.sh" "$build" "$work/deb")
	case $deb in
	*/kelvaro_*_"$arch".deb) dpkg-deb -x "$deb" "$1" ;;
	*) echo "cpack made $deb, no $arch package" >&2 && exit 1 ;;
	esac
}

# boot INITRD APPEND: starts qemu on the board with Debian's kernel and its
# device tree (or device_tree, if set), its console and monitor each a fifo
# pair: NAME.in to qemu, NAME.out from it, read into NAME.log; with
# qemu_options, if set, added.
boot() {
	rm -f "$work"/console.* "$work"/qmp.*
	for fifo in console qmp; do
		mkfifo "$work/$fifo.in" "$work/$fifo.out"
	done
	serial="-serial chardev:console"
	[ "$board" != raspi3b ] || serial="-serial null -serial chardev:console"
	qemu_pid=
	readers=
	trap cleanup EXIT
	trap 'exit 1' INT TERM
	# shellcheck disable=SC2086 # one word per option
	"$qemu" -M "$board" -nodefaults -display none ${qemu_options:-} \
		-kernel "$inputs/vmlinuz" -dtb "${device_tree:-$inputs/$dtb}" -initrd "$1" -append "$2" \
		-chardev "pipe,id=console,path=$work/console" $serial \
		-chardev "pipe,id=qmp,path=$work/qmp" -mon chardev=qmp,mode=control \
		>"$work/qemu.log" 2>&1 &
	qemu_pid=$!
	cat "$work/console.out" >"$work/console.log" &
	readers="$readers $!"
	cat "$work/qmp.out" >"$work/qmp.log" &
	readers="$readers $!"
	exec 3>"$work/console.in" 4>"$work/qmp.in"
	echo 0 >"$work/qmpseq"
	printf '{"execute":"qmp_capabilities"}\n' >&4
}
cleanup() {
	[ -z "$qemu_pid" ] || kill "$qemu_pid" 2>/dev/null || true
	[ -z "$qemu_pid" ] || wait "$qemu_pid" 2>/dev/null || true
	for pid in $readers; do
		kill "$pid" 2>/dev/null || true
	done
}

failures=0
fail() {
	echo "FAIL $name: $1" >&2
	failures=$((failures + 1))
}
# check NAME: starts a check; passed TEXT tells it passed if nothing failed
# since.
check() {
	echo "$name: $1 (at $(($(date +%s) - started)) s)"
	since=$failures
}
passed() {
	[ "$failures" -ne "$since" ] || echo "ok   $name: $1"
}

# console: the console's text so far, without carriage returns.
console() {
	tr -d '\r' <"$work/console.log"
}

# await PATTERN SECONDS: waits until a console line matches PATTERN.
await() {
	deadline=$(($(date +%s) + $2))
	until console | grep -q "$1"; do
		kill -0 "$qemu_pid" 2>/dev/null || { echo "qemu ended: $(cat "$work/qemu.log")" >&2; return 1; }
		[ "$(date +%s)" -le "$deadline" ] || return 1
		sleep 0.05
	done
}

# send COMMAND: types one line on the console, between markers that the
# guest's echo of the line itself cannot match.
seq=0
send() {
	seq=$((seq + 1))
	printf '%s\n' "echo B''EGIN$seq; { $1; } 2>/tmp/err; echo \"E\"\"ND$seq:\$?\"; cat /tmp/err; echo E''RR$seq" >&3
}

# reply [SECONDS]: waits for the last typed line to end; sets out (its
# stdout), err (its stderr) and status.
reply() {
	await "^ERR$seq\$" "${1:-60}" || { echo "no reply to line $seq:" >&2; console | tail -n 20 >&2; exit 1; }
	out=$(console | sed -n "/^BEGIN$seq\$/,/^END$seq:/p" | sed '1d;$d')
	status=$(console | sed -n "s/^END$seq:\([0-9]*\)\$/\1/p")
	err=$(console | sed -n "/^END$seq:/,/^ERR$seq\$/p" | sed '1d;$d')
}

# guest COMMAND [SECONDS]: both.
guest() {
	send "$1"
	reply "${2:-60}"
}

# monitor COMMAND: prints the reply of a human monitor command, as JSON's
# string (with \r\n in it).
# Its calls run in command substitutions, so the count is kept in a file.
monitor() {
	qmpseq=$(($(cat "$work/qmpseq") + 1))
	echo "$qmpseq" >"$work/qmpseq"
	printf '{"execute":"human-monitor-command","arguments":{"command-line":"%s"},"id":%d}\n' \
		"$1" "$qmpseq" >&4
	i=0
	until grep -q "\"id\": $qmpseq}" "$work/qmp.log"; do
		i=$((i + 1))
		[ "$i" -lt 400 ] || { echo "no monitor reply to $1" >&2; exit 1; }
		sleep 0.025
	done
	grep "\"id\": $qmpseq}" "$work/qmp.log" | sed 's/^{"return": "\(.*\)", "id".*/\1/'
}

# The GPIO block of the BCM2836/7: GPFSELn, GPSET0, GPCLR0, GPLEV0.
gpio=$((0x3F200000))
hex() {
	printf '0x%08x' "$1"
}
# word OFFSET: the GPIO block's word at OFFSET, read from outside the guest.
word() {
	value=$(monitor "xp /1wx $(hex $((gpio + $1)))" | sed -n 's/.*: \(0x[0-9a-f]*\).*/\1/p')
	[ -n "$value" ] || { echo "cannot read the GPIO block at offset $1" >&2; exit 1; }
	echo "$value"
}
# block: the first 16 words, FSEL to GPLEV1.
block() {
	monitor "xp /16wx $(hex "$gpio")"
}
# fsel BCM: the line's three function bits (1: output, 0: input).
fsel() {
	echo $((($(word $((4 * ($1 / 10)))) >> (3 * ($1 % 10))) & 7))
}
# level BCM: the line's bit in GPLEV0.
level() {
	echo $((($(word 0x34) >> $1) & 1))
}
# lines EXPECTED NAME: latch BCM23, pulse BCM24 and sense BCM25 as
# "fsel/level" each.
lines() {
	actual="$(fsel 23)/$(level 23) $(fsel 24)/$(level 24) $(fsel 25)/$(level 25)"
	[ "$actual" = "$1" ] || fail "$2: latch, pulse, sense are $actual, not $1"
}
# waiting SECONDS: waits until a cycle waits: latch HIGH, pulse LOW.
waiting() {
	i=0
	until [ "$(level 23)$(level 24)" = 10 ]; do
		i=$((i + 1))
		[ "$i" -lt $(($1 * 20)) ] || return 1
		sleep 0.05
	done
}
# risen SECONDS: waits until the pulse line is HIGH.
risen() {
	i=0
	until [ "$(level 24)" = 1 ]; do
		i=$((i + 1))
		[ "$i" -lt $(($1 * 20)) ] || return 1
		sleep 0.05
	done
}

# watched_killed: the watched cycle, as the door controller's page gives it
# (set in watched), killed mid-wait with systemctl kill -s KILL, leaves the
# pulse HIGH, and where the form wants the boot unit after it, that ran.
watched_killed() {
	check "the watched cycle, killed with systemctl kill -s KILL"
	# The watched cycle, as the door controller's page gives it.
	watched=$(grep -o "systemd-run --unit=turnstile-run [^\`]*/usr/bin/kelvaro 4 5 6" "$source_dir/docs/door-controller.md" | head -n 1)
	[ -n "$watched" ] || { echo "docs/door-controller.md gives no watched cycle" >&2; exit 1; }
	guest "journalctl -q -n 0 --show-cursor | cut -d ' ' -f 3 >/tmp/cursor"
	guest "$watched >/tmp/run.out 2>&1 & echo \$! >/tmp/run.pid"
	if waiting 30; then
		guest "systemctl kill -s KILL turnstile-run"
		# Until the unit has ended and systemd has no job left, a restore's
		# among them.
		# shellcheck disable=SC2016 # expanded by the guest's shell
		guest 'wait $(cat /tmp/run.pid); i=0; while [ -n "$(systemctl list-jobs --no-legend)" ]; do i=$((i + 1)); [ $i -lt 300 ] || break; sleep 0.2; done; journalctl -q -o cat -u turnstile-run --after-cursor="$(cat /tmp/cursor)"' 120
		echo "$out" | sed "s/^/$name: kill -s KILL: journal: /"
		case $out in
		*"turnstile-run.service: Main process exited, code=killed, status=9/KILL"*) ;;
		*) fail "kill -s KILL: the journal does not say the cycle died of SIGKILL" ;;
		esac
		lines "1/1 1/1 0/0" "kill -s KILL"
		# Where the form wants the boot unit after the cycle, it ran again, as
		# packaged, on /dev/gpiomem.
		case $watched in
		*pinhigh@5.service*)
			# shellcheck disable=SC2016 # expanded by the guest's shell
			guest 'journalctl -q -o cat -u pinhigh@5 --after-cursor="$(cat /tmp/cursor)" | grep -c "^pinhigh@5\.service: Deactivated successfully\.$"'
			[ "$out" = 1 ] || fail "kill -s KILL: pinhigh@5.service ran $out times after the cycle, not once"
			;;
		esac
	else
		guest "cat /tmp/run.out"
		fail "kill -s KILL: the cycle never waited: $out"
	fi
	passed "kill -s KILL: the pulse LOW mid-wait, death by SIGKILL, then the pulse HIGH (the boot unit after it, where the form wants it)"
}

# turnstile_killed_over_dev_mem: the door controller's turnstile.service,
# started as the README gives it on a kernel with no gpiomem driver, runs
# as root with the generator's route over /dev/mem, no drop-in of a hand's;
# killed mid-wait with systemctl kill -s KILL, its start fails, and
# turnstile-restore runs once and leaves BCM24 an output at HIGH.
turnstile_killed_over_dev_mem() {
	check "turnstile.service through /dev/mem, killed with systemctl kill -s KILL"
	guest "journalctl -q -n 0 --show-cursor | cut -d ' ' -f 3 >/tmp/cursor"
	guest "systemctl start turnstile >/tmp/run.out 2>&1 & echo \$! >/tmp/run.pid"
	if waiting 60; then
		# shellcheck disable=SC2016 # expanded by the guest's shell
		guest 'systemctl show -p User -p DynamicUser turnstile; systemctl show -P DropInPaths turnstile turnstile-restore | tr " " "\n" | grep -c "^/run/systemd/generator/turnstile\(-restore\)\?\.service\.d/dev-mem\.conf$"; systemctl kill -s KILL turnstile; wait $(cat /tmp/run.pid); echo "start: $?"'
		echo "$out" | sed "s/^/$name: turnstile: /"
		case $out in
		"User=root
DynamicUser=no
2
start: 1") ;;
		*) fail "turnstile: not run as root by the generator's route over /dev/mem, or its start did not fail: $out" ;;
		esac
		# shellcheck disable=SC2016 # expanded by the guest's shell
		guest 'i=0; while [ -n "$(systemctl list-jobs --no-legend)" ]; do i=$((i + 1)); [ $i -lt 300 ] || break; sleep 0.2; done; journalctl -q -o cat -u turnstile-restore --after-cursor="$(cat /tmp/cursor)" | grep -c "^turnstile-restore\.service: Deactivated successfully\.$"' 120
		if [ "$out" != 1 ]; then
			fail "turnstile: turnstile-restore ran $out times after the cycle, not once"
			# shellcheck disable=SC2016 # expanded by the guest's shell
			guest 'journalctl -q -o cat -u turnstile -u turnstile-restore --after-cursor="$(cat /tmp/cursor)"'
			echo "$out" | sed "s/^/$name: turnstile: journal: /" >&2
		fi
		lines "1/1 1/1 0/0" "turnstile, kill -s KILL"
	else
		guest "cat /tmp/run.out; journalctl -q -o cat -u turnstile"
		fail "turnstile: the cycle never waited: $out"
	fi
	passed "turnstile.service as root through the generator's /dev/mem route: the pulse LOW mid-wait, killed, then turnstile-restore ran and the pulse is HIGH"
}
