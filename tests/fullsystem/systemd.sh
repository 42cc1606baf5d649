#!/bin/sh
# SPDX-License-Identifier: ISC
# Boots Debian's kernel and Debian's own systemd as PID 1 on qemu's emulated
# Raspberry Pi 3, with the files of the project's own .deb, pinhigh@5
# enabled, and the genuine wiringPi 2.44. The boot unit and the watched
# cycle are checked by reading the GPIO block through qemu's monitor, with
# commands typed on a root shell on the serial console. The guest's packages
# come from Debian's archive through a private apt state, unpacked with no
# maintainer scripts, and are kept in CACHE_DIR. Exits 77 (skipped) when its
# inputs cannot be had, except under CI, where that fails.
# usage: systemd.sh SOURCE_DIR BUILD_DIR CACHE_DIR
set -eu

source_dir=$1
build=$2
cache=$3
board=raspi3b
name="$board systemd"
work=$build/fullsystem-$board-systemd
mkdir -p "$work" "$cache"
work=$(cd "$work" && pwd)
cache=$(cd "$cache" && pwd)
. "$source_dir/tests/fullsystem/common.sh"

board_setup
need "$qemu" cpio gzip apt-get dpkg-deb cpack readelf flock
kernel_inputs
genuine_library

# The watched cycle, as the door controller's page gives it.
watched="systemd-run --unit=turnstile-run --wait --collect -p Type=oneshot -p SuccessExitStatus=1 -p ExecStopPost='/usr/bin/pinhigh 5' -p OnSuccess=pinhigh@5.service -p OnFailure=pinhigh@5.service -p After=pinhigh@5.service /usr/bin/kelvaro 4 5 6"
grep -qF "$watched" "$source_dir/docs/door-controller.md" ||
	{ echo "docs/door-controller.md does not give the watched cycle: $watched" >&2; exit 1; }
# kelvaro(1) gives the same, over lines its source ends with \e.
man=$(sed -n '/^\.B "systemd\\-run /,/kelvaro 4 5 6"$/p' "$source_dir/man/kelvaro.1.in" |
	sed 's/^\.B "//; s/"$//; s/ \\e$//; s/^ *//; s/\\-/-/g; s/\\(aq/'"'"'/g' | tr '\n' ' ' | sed 's/ $//')
[ "$man" = "$watched" ] ||
	{ echo "kelvaro(1) does not give the door controller's watched cycle, but: $man" >&2; exit 1; }

# Debian's systemd and dbus with what they depend on, and a shell and
# coreutils for the console. The list is resolved once, on an empty status,
# so it holds every package the guest runs.
guest_debs=$cache/systemd-$arch
exec 8>>"$cache/.lock-systemd-$arch"
flock 8
if [ ! -f "$guest_debs/complete" ]; then
	echo "fullsystem $name: fetching systemd, dbus and what they need for $arch"
	rm -rf "$guest_debs"
	private_apt "$cache/apt-systemd-$arch"
	papt -s install --no-install-recommends systemd dbus usr-is-merged dash coreutils \
		grep base-passwd >"$apt/resolve.log" 2>&1 ||
		{ cat "$apt/resolve.log"; skip "systemd and dbus for $arch cannot be resolved"; }
	packages=$(sed -n 's/^Inst \([^ ]*\) .*/\1/p' "$apt/resolve.log")
	[ -n "$packages" ] || { cat "$apt/resolve.log" >&2; exit 1; }
	# shellcheck disable=SC2086 # one word per package
	(cd "$apt/debs" && papt -q download $packages) >"$apt/download.log" 2>&1 ||
		{ cat "$apt/download.log"; skip "apt-get download of systemd and dbus failed"; }
	mv "$apt/debs" "$guest_debs"
	rm -rf "$apt"
	: >"$guest_debs/complete"
fi
exec 8>&-
echo "$name: $(find "$guest_debs" -name '*.deb' | wc -l) packages, $(du -sk "$guest_debs" | cut -f1) kB"

rm -rf "$work/root"
root=$work/root
mkdir -p "$root"
for deb in "$guest_debs"/*.deb; do
	dpkg-deb -x "$deb" "$root"
done
# usrmerge: what the packages still put in /bin, /sbin and /lib joins /usr.
for dir in bin sbin lib; do
	if [ -d "$root/$dir" ] && [ ! -L "$root/$dir" ]; then
		mkdir -p "$root/usr/$dir"
		cp -a "$root/$dir/." "$root/usr/$dir/"
		rm -rf "${root:?}/$dir"
	fi
	ln -s "usr/$dir" "$root/$dir"
done
# Not needed to boot, and a third of the size.
rm -rf "$root/usr/share/doc" "$root/usr/share/man" "$root/usr/share/locale" \
	"$root/usr/share/info" "$root/usr/lib/$multiarch/gconv"
cp "$root/usr/share/base-passwd/passwd.master" "$root/etc/passwd"
cp "$root/usr/share/base-passwd/group.master" "$root/etc/group"
echo 4b656c7661726f2d66756c6c73797374 >"$root/etc/machine-id"
mkdir -p "$root/proc" "$root/sys" "$root/dev" "$root/run" "$root/tmp"
chmod 1777 "$root/tmp"
ln -s usr/lib/systemd/systemd "$root/init"
units=$root/etc/systemd/system
mkdir -p "$units/sysinit.target.wants"

# The package, as dpkg would unpack it; its library the genuine wiringPi.
package_files "$root"
cp "$prefix/lib/libwiringPi.so" "$root/usr/lib/"
for needed in $(readelf -dW "$root/usr/bin/kelvaro" "$root/usr/lib/libwiringPi.so" |
	sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u); do
	[ -e "$root/usr/lib/$needed" ] || [ -e "$root/usr/lib/$multiarch/$needed" ] ||
		{ echo "no $needed in the guest" >&2; exit 1; }
done
unit=$root/usr/lib/systemd/system/pinhigh@.service
[ -f "$unit" ] || { echo "the package has no pinhigh@.service" >&2; exit 1; }
# systemctl enable pinhigh@5: a link in each target its [Install] names.
targets=$(sed -n 's/^WantedBy=//p' "$unit")
[ -n "$targets" ] || { echo "pinhigh@.service names no target to be wanted by" >&2; exit 1; }
for target in $targets; do
	mkdir -p "$units/$target.wants"
	ln -s /usr/lib/systemd/system/pinhigh@.service "$units/$target.wants/pinhigh@5.service"
done
# No /dev/gpiomem in Debian's kernel, nor a gpiomem node in its device
# tree: the package's generator, unpacked with it, gives the unit the route
# as root through /dev/mem at boot.
[ -x "$root/usr/lib/systemd/system-generators/pinhigh-generator" ] ||
	{ echo "the package has no pinhigh-generator" >&2; exit 1; }

# The board's lines a Pi's firmware gives in /proc/cpuinfo, which wiringPi
# 2.44 finds the board by, before the boot unit runs.
echo "$revision" >"$root/etc/board-revision"
cat >"$root/etc/fullsystem-cpuinfo" <<'EOF'
grep -Ev '^(Hardware|Revision|Serial)' /proc/cpuinfo >/run/cpuinfo
printf 'Hardware\t: BCM2835\nRevision\t: %s\nSerial\t\t: 0000000000000000\n' \
	"$(cat /etc/board-revision)" >>/run/cpuinfo
mount --bind /run/cpuinfo /proc/cpuinfo
EOF
cat >"$units/fullsystem-cpuinfo.service" <<'EOF'
[Unit]
Description=The board's lines in /proc/cpuinfo, as a Pi's firmware gives them
DefaultDependencies=no
Before=sysinit.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sh /etc/fullsystem-cpuinfo

[Install]
WantedBy=sysinit.target
EOF
ln -s ../fullsystem-cpuinfo.service "$units/sysinit.target.wants/"
# The package's units mount a /proc of their own (ProtectProc), so they are
# given the copy there too.
for unit in pinhigh@ turnstile turnstile-restore; do
	mkdir -p "$units/$unit.service.d"
	cat >"$units/$unit.service.d/fullsystem-cpuinfo.conf" <<'EOF'
[Unit]
After=fullsystem-cpuinfo.service

[Service]
BindReadOnlyPaths=/run/cpuinfo:/proc/cpuinfo
EOF
done
console_service "$units"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet --owner=0:0 | gzip -1) \
	>"$work/initrd.gz"
unpacked=$(date +%s)
echo "$name: the guest unpacked in $((unpacked - started)) s, $(($(wc -c <"$work/initrd.gz") / 1024)) kB"
boot "$work/initrd.gz" "console=$console iomem=relaxed quiet systemd.show_status=false"

await "^fullsystem: up$" 300 || { fail "the guest did not boot"; console | tail -n 30 >&2; exit 1; }
booted=$(date +%s)
echo "$name: $(cat "$inputs/kernel") and systemd up in $((booted - unpacked)) s"

check "Debian's systemd as PID 1"
guest "systemctl is-system-running --wait" 120
state=$out
guest "cat /proc/1/comm; systemd-analyze time | head -n 1; test -e /dev/gpiomem || echo no gpiomem"
echo "$out" | sed "s/^/$name: guest: /"
[ "$(echo "$out" | head -n 1)" = systemd ] || fail "PID 1 is '$(echo "$out" | head -n 1)', not systemd"
case $out in *"no gpiomem"*) ;; *) fail "this kernel has a /dev/gpiomem: the route over /dev/mem is not what runs" ;; esac
if [ "$state" != running ]; then
	guest "systemctl --failed --no-legend"
	fail "the system is '$state', not running: $out"
fi
passed "systemd is PID 1 and the system is running, with no /dev/gpiomem"

check "pinhigh@5 at boot"
guest "journalctl -q -b -o cat -u pinhigh@5"
echo "$out$err" | sed "s/^/$name: guest: /"
guest "systemctl is-enabled pinhigh@5; systemctl show -p Result -p ExecMainStatus -p User pinhigh@5"
echo "$out" | sed "s/^/$name: guest: /"
[ "$out" = "enabled
Result=success
ExecMainStatus=1
User=root" ] || fail "pinhigh@5 is not enabled, run and exited 1 as root: $out"
# Nothing else touched the block: latch and sense are untouched inputs.
lines "0/0 1/1 0/0" "after boot"
# Before sysinit.target, and so before every unit with the default
# dependencies, a cycle's among them.
guest "journalctl -q -b -o cat | grep -E '^(Finished pinhigh@5\.service|Reached target sysinit\.target)'"
echo "$out" | sed "s/^/$name: guest: /"
case $(echo "$out" | head -n 1) in
"Finished pinhigh@5.service"*) ;;
*) fail "pinhigh@5 did not finish before sysinit.target" ;;
esac
passed "pinhigh@5 ran at boot, before sysinit.target (exit 1, success), and left BCM24 an output at HIGH"

check "pinhigh@abc is refused"
# abc would be pin 0 (BCM17) to atoi, so the block would show a pin call.
before=$(block)
guest "systemctl start pinhigh@abc; echo \"systemctl start: \$?\"; systemctl show -p Result pinhigh@abc; journalctl -q -b -o cat -u pinhigh@abc"
echo "$out" | sed "s/^/$name: pinhigh@abc: /"
case $out in "systemctl start: 0"*) fail "pinhigh@abc: systemctl start succeeded" ;; esac
case $out in *Result=success*) fail "pinhigh@abc: the unit succeeded" ;; esac
case $out in
*"pinhigh@abc.service: not a wiringPi pin from 0 to 31, so no pin was driven"*) ;;
*) fail "pinhigh@abc: no line in the journal says why" ;;
esac
[ "$(block)" = "$before" ] || fail "pinhigh@abc: the GPIO block changed"
passed "pinhigh@abc: refused, with its journal line, the GPIO block unchanged"

# mark: keeps the journal's cursor, which ended and settled read from.
mark() {
	guest "journalctl -q -n 0 --show-cursor | cut -d ' ' -f 3 >/tmp/cursor"
}
# start [PROPERTY]: marks the journal and starts the watched cycle, with
# PROPERTY added, in the background.
start() {
	[ "$(level 25)" = 0 ] || fail "the sense line is not LOW"
	# The last run's name is free once systemd has collected its unit: after
	# its restore and its systemd-run client, which a busy guest may still be
	# ending.
	# shellcheck disable=SC2016 # expanded by the guest's shell
	guest 'i=0; until [ "$(systemctl show -p LoadState --value turnstile-run)" = not-found ]; do i=$((i + 1)); [ $i -lt 150 ] || break; sleep 0.2; done; systemctl show -p LoadState --value turnstile-run' 90
	[ "$out" = not-found ] || fail "turnstile-run.service is still $out: the next cycle cannot take its name"
	mark
	guest "$(echo "$watched" | sed "s| /usr/bin/kelvaro| ${1:-}&|") >/tmp/run.out 2>&1 & echo \$! >/tmp/run.pid"
}
# ended: waits until the cycle's unit has ended (its last journal line, by
# systemd, says so) and sets out to the unit's journal since the mark.
ended() {
	# shellcheck disable=SC2016 # expanded by the guest's shell
	guest 'i=0; until journalctl -q -o cat -u turnstile-run --after-cursor="$(cat /tmp/cursor)" | grep -Eq "^turnstile-run.service: (Failed with result|Deactivated successfully)"; do i=$((i + 1)); [ $i -lt 300 ] || break; sleep 0.2; done; journalctl -q -o cat -u turnstile-run --after-cursor="$(cat /tmp/cursor)"' 120
}
# settled: waits until systemd has no job left, the restore's among them;
# sets jobs to those still left and restores to the number of runs of
# pinhigh@5 since the mark.
settled() {
	# shellcheck disable=SC2016 # expanded by the guest's shell
	guest 'i=0; while [ -n "$(systemctl list-jobs --no-legend)" ]; do i=$((i + 1)); [ $i -lt 300 ] || break; sleep 0.2; done; systemctl list-jobs --no-legend | while read -r job; do echo "job: $job"; done; journalctl -q -o cat -u pinhigh@5 --after-cursor="$(cat /tmp/cursor)" | grep -c "^pinhigh@5\.service: Deactivated successfully\.$"' 120
	jobs=$(echo "$out" | sed -n 's/^job: //p')
	restores=$(echo "$out" | tail -n 1)
}
# client: waits for the systemd-run client and sets run to its output.
client() {
	guest "wait \$(cat /tmp/run.pid); cat /tmp/run.out"
	run=$out
	echo "$run" | sed "s/^/$name: $1: systemd-run: /"
}

check "pinhigh@5 after boot, to be started again"
# A oneshot unit that stayed active (RemainAfterExit=) would make the
# watched cycle's start of it a no-op.
guest "systemctl show -p ActiveState -p RemainAfterExit pinhigh@5"
[ "$out" = "RemainAfterExit=no
ActiveState=inactive" ] || fail "pinhigh@5 after boot: $out"
passed "pinhigh@5 is inactive after boot, so each start runs it again"

# cycle NAME PROPERTY ACTION RESULT ENDING: runs the watched cycle with
# PROPERTY added, with the sense line LOW, and once it waits with the pulse
# LOW does ACTION on the guest. The unit must fail with a result that
# matches RESULT, the unit's journal or systemd-run's output must say
# ENDING, pinhigh@5 must then run once, and the pulse must be an output at
# HIGH. Sets journal and run.
cycle() {
	start "$2"
	if waiting 30; then
		[ -z "$3" ] || guest "$3"
		ended
	else
		fail "$1: the cycle never waited"
	fi
	journal=$out
	echo "$journal" | sed "s/^/$name: $1: journal: /"
	settled
	client "$1"
	case "$journal
$run" in
	*"$5"*) ;;
	*) fail "$1: neither the unit's journal nor systemd-run says '$5'" ;;
	esac
	result=$4
	# shellcheck disable=SC2027,SC2254 # RESULT is a pattern
	case $journal in
	*"turnstile-run.service: Failed with result '"$result"'."*) ;;
	*) fail "$1: the unit's result is not $4" ;;
	esac
	[ -z "$jobs" ] || fail "$1: jobs still left: $jobs"
	[ "$restores" = 1 ] || fail "$1: pinhigh@5 ran $restores times after the cycle's end, not once"
	lines "1/1 1/1 0/0" "$1"
}

# Each end of a cycle that is not its own: NAME, PROPERTY, ACTION, RESULT,
# ENDING, then what passed says.
while IFS='|' read -r what property action result ending said; do
	check "a watched cycle: $what"
	cycle "$what" "$property" "$action" "$result" "$ending"
	passed "$what: the pulse LOW mid-wait, $said, then pinhigh@5 ran and the pulse is HIGH"
done <<'CASES'
kill -s KILL||systemctl kill -s KILL turnstile-run|signal|turnstile-run.service: Main process exited, code=killed, status=9/KILL|death by SIGKILL, the result signal
stop||systemctl stop turnstile-run|signal|turnstile-run.service: Main process exited, code=killed, status=15/TERM|death by SIGTERM, the result signal
MemoryMax=64K mid-wait||systemctl set-property turnstile-run MemoryMax=64K|oom-kill|turnstile-run.service: Control process exited, code=killed, status=9/KILL|the OOM killer's SIGKILL for kelvaro and the unit's own pinhigh 5, the result oom-kill
TimeoutStopSec=10ms, stop|-p TimeoutStopSec=10ms|systemctl stop turnstile-run|*|turnstile-run.service: Main process exited, code=killed, status=|a stop cut short, the result a failure
TimeoutStopSec=10ms, kill -s KILL|-p TimeoutStopSec=10ms|systemctl kill -s KILL turnstile-run|signal|turnstile-run.service: State 'stop-post' timed out.|death by SIGKILL, the unit's own pinhigh 5 cut at 10 ms
CASES

check "a watched cycle: LimitCPU=1"
# SIGXCPU's default action dumps core, where a core limit allows it.
cycle "LimitCPU=1" "-p LimitCPU=1" "" "*" "turnstile-run.service: Main process exited, code="
ending=$(echo "$journal" | sed -n 's/^turnstile-run.service: Main process exited, code=\(killed\|dumped\), status=[0-9]*\/\([A-Z]*\)$/\2/p')
# kelvaro's own timer sends SIGXCPU before the kernel's SIGKILL at the limit.
case $ending in
XCPU) ;;
*) fail "LimitCPU=1: not ended by SIGXCPU before the limit, but '$ending'" ;;
esac
passed "LimitCPU=1: the pulse LOW mid-wait, death by SIG$ending at the limit, then pinhigh@5 ran and the pulse is HIGH"

check "a watched cycle: its systemd-run client killed mid-wait, then a spent budget"
start
if waiting 30; then
	guest "kill \$(cat /tmp/run.pid); wait \$(cat /tmp/run.pid); systemctl is-active turnstile-run"
	case $out in activ*) ;; *) fail "client killed: the unit is '$out' at once" ;; esac
	state=$out
	ended
	echo "$out" | sed "s/^/$name: client killed: journal: /"
	# The cycle went on to its own end, a spent budget: a success, with no
	# stop and no signal.
	case $out in
	*Stopp* | *signal*) fail "client killed: the unit was stopped" ;;
	*"turnstile-run.service: Deactivated successfully."*) ;;
	*) fail "client killed: the cycle did not go on to spend its budget" ;;
	esac
	budget=$(echo "$out" | sed -n 's/^turnstile-run.service: Consumed \(.*\) CPU time\.$/\1/p')
	settled
	[ "$restores" = 1 ] || fail "client killed: pinhigh@5 ran $restores times after the cycle's end, not once"
	lines "1/1 1/1 0/0" "client killed, then the budget spent"
	passed "client killed: the unit went on ($state), the cycle to spend its budget ($budget of CPU, a success), then pinhigh@5 ran and the pulse is HIGH"
else
	fail "client killed: the cycle never waited"
fi

check "a watched cycle: systemctl restart mid-wait"
start
if waiting 30; then
	guest "systemctl show -P ExecMainPID turnstile-run"
	first=$out
	# A oneshot unit's start ends with its process, so restart is waited for
	# in the background.
	guest "systemctl restart turnstile-run >/tmp/restart.out 2>&1 & echo \$! >/tmp/restart.pid"
	# shellcheck disable=SC2016 # expanded by the guest's shell
	guest 'i=0; until p=$(systemctl show -P ExecMainPID turnstile-run) && [ "$p" != '"$first"' ] && [ "$p" != 0 ]; do i=$((i + 1)); [ $i -lt 300 ] || break; sleep 0.2; done; echo "$p"' 120
	second=$out
	if [ "$second" != "$first" ] && waiting 30; then
		# The first cycle's end starts pinhigh@5, and the second cycle waits
		# for it (After=), so it runs once between the two.
		# shellcheck disable=SC2016 # expanded by the guest's shell
		guest 'journalctl -q -o cat -u pinhigh@5 --after-cursor="$(cat /tmp/cursor)" | grep -c "^pinhigh@5\.service: Deactivated successfully\.$"'
		[ "$out" = 1 ] || fail "restart: pinhigh@5 ran $out times between the two cycles, not once"
		mark
		guest "systemctl stop turnstile-run; wait \$(cat /tmp/restart.pid); cat /tmp/restart.out"
		echo "$out" | sed "s/^/$name: restart: systemctl restart: /"
		ended
		echo "$out" | sed "s/^/$name: restart: journal: /"
		settled
		[ "$restores" = 1 ] || fail "restart: pinhigh@5 ran $restores times after the second cycle's stop, not once"
		client restart
		lines "1/1 1/1 0/0" "restart, then stop"
		passed "restart: a second cycle (main PID $first, then $second) with the pulse LOW again until stopped, then pinhigh@5 ran and the pulse is HIGH"
	else
		fail "restart: no second cycle waited (main PID $first, then '$second')"
	fi
else
	fail "restart: the cycle never waited"
fi

turnstile_killed_over_dev_mem

check "a watched cycle whose set-up failed reports success"
# The latch LOW first: a cycle would leave it HIGH.
guest "/usr/bin/pinlow 4"
lines "1/0 1/1 0/0" "pinlow 4"
while read -r property; do
	start "$property"
	ended
	echo "$out" | sed "s/^/$name: $property: journal: /"
	case $out in
	*"turnstile-run.service: Deactivated successfully."*) ;;
	*) fail "$property: the unit did not succeed" ;;
	esac
	case $out in
	*"wiringPiSetup: Unable to open /dev/mem or /dev/gpiomem"*) ;;
	*) fail "$property: no line in the journal says that wiringPi's set-up failed" ;;
	esac
	client "$property"
	case $run in
	*"Finished with result: success"*"code=exited/status=1"*) ;;
	*) fail "$property: systemd-run does not say success with exit status 1" ;;
	esac
	# The latch still LOW: no cycle ran. (pinhigh@5, after the cycle, drives
	# the pulse HIGH again, as it was.)
	settled
	lines "1/0 1/1 0/0" "$property"
done <<'CASES'
-p User=nobody
-p PrivateDevices=yes
CASES
passed "User=nobody, PrivateDevices=yes: the latch never driven, and the unit and systemd-run say success"

echo "$name: $(($(date +%s) - started)) s in all, $((booted - unpacked)) s to boot"
if [ "$failures" -ne 0 ]; then
	echo "fullsystem $name: $failures checks failed; the console: $work/console.log" >&2
	exit 1
fi
echo "fullsystem $name: all checks passed"
