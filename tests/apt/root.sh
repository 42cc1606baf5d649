#!/bin/sh
# SPDX-License-Identifier: ISC
# Fresh Debian roots of a foreign architecture, and a namespace to use them in.
#
# root.sh make SUITE ARCH CACHE_DIR [PACKAGE...]
#   Prints the path of a tarball of a fresh Debian SUITE root for ARCH
#   (mmdebstrap's variant apt, plus each PACKAGE), made once under CACHE_DIR
#   from the Debian mirror of the host's apt sources; later calls with the
#   same suite, architecture and packages, in any order, print the same
#   tarball. One caller makes it at a time; callers of other roots make
#   theirs meanwhile. The PACKAGE @board stands for the packages of a
#   board's root ($board_packages below), which the apt cases and the boards
#   booted as shipped share: ask for it, and add only what a case needs.
# root.sh run COMMAND [ARG...]
#   Runs COMMAND as root of a user, mount and PID namespace of its own, with
#   uids and gids 0-65535 mapped to the same ids outside (so that a tarball
#   unpacked there keeps its owners) and a binfmt_misc mount of its own
#   (Linux 6.7 and later) where ARM and AArch64 ELF programs run under
#   qemu-user-static. Nothing outside changes: the host's binfmt_misc is
#   neither read nor written. Exits with COMMAND's status.
# root.sh fresh TARBALL DIR
#   Inside that namespace: unpacks TARBALL into DIR, a new folder, with
#   /proc, the devices apt and dpkg use, and its host name in /etc/hosts, as
#   on a board, and no apt source: the root has what it needs of Debian's
#   archive, and a test then reads no more than its own repository.
#
# Both exit 77, with the reason on stderr, where their inputs cannot be had:
# not root (the id map needs it), a tool missing, a kernel without its own
# binfmt_misc per namespace, or the mirror not reachable. The caller decides
# whether that is a skip (under CI it is not).
set -eu

me=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
# A board's root: apt's own variant, the README's route's tools, and what
# a board boots with (systemd as PID 1, udev, D-Bus, modules).
board_packages="dbus gpg kmod passwd polkitd sudo systemd udev wget"

cannot() {
	echo "root.sh: $1" >&2
	exit 77
}

need() {
	for tool in "$@"; do
		command -v "$tool" >/dev/null 2>&1 ||
			cannot "$tool is not installed (scripts/install-deps.sh test)"
	done
}

# inside ACTION: refuses ACTION outside the namespace that run makes: never
# the host's own, whose id map is the whole range.
inside() {
	if awk '$3 == 4294967295 { found = 1 } END { exit !found }' /proc/self/uid_map; then
		echo "root.sh: $1 runs only inside the namespace that run makes" >&2
		exit 2
	fi
}

# Inside the namespace, once the ids are mapped: the private binfmt_misc and
# the registrations qemu-user-static ships, then COMMAND.
inner() {
	inside inner
	mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
		cannot "this kernel ($(uname -r)) has no binfmt_misc of a user namespace's own (Linux 6.7 and later)"
	for emulated in arm aarch64; do
		# F: the kernel opens the emulator now, so roots need no copy of it.
		cat "/usr/lib/binfmt.d/qemu-$emulated.conf" >/proc/sys/fs/binfmt_misc/register
	done
	exec "$@"
}

# stop: ends the namespace, should run end early: its first process first
# (which takes every other one with it), then unshare.
stop() {
	# shellcheck disable=SC2013 # one pid a word
	for pid in $(cat "/proc/$child/task/$child/children" 2>/dev/null); do
		kill -KILL "$pid" 2>/dev/null || :
	done
	kill -KILL "$child" 2>/dev/null || :
	rm -rf "$gate"
}

fresh() {
	[ $# -eq 2 ] || usage
	inside fresh
	mkdir "$2"
	tar -xf "$1" -C "$2" --exclude='./dev/*'
	mount -t proc proc "$2/proc"
	for device in null zero full random urandom tty; do
		: >"$2/dev/$device"
		mount --bind "/dev/$device" "$2/dev/$device"
	done
	mkdir -p "$2/dev/pts"
	mount -t devpts -o newinstance,ptmxmode=0666 devpts "$2/dev/pts"
	ln -s pts/ptmx "$2/dev/ptmx"
	: >"$2/etc/apt/sources.list"
	rm -f "$2/etc/apt/sources.list.d/"*
	echo "127.0.1.1 $(uname -n)" >>"$2/etc/hosts"
}

run() {
	[ "$(id -u)" -eq 0 ] || cannot "needs root, to map uids 0-65535 of its namespace onto the same ids"
	need unshare
	for emulated in arm aarch64; do
		if [ ! -f "/usr/lib/binfmt.d/qemu-$emulated.conf" ] || [ ! -x "/usr/bin/qemu-$emulated-static" ]; then
			cannot "qemu-user-static is not installed (scripts/install-deps.sh test)"
		fi
	done
	gate=$(mktemp -d)
	mkfifo "$gate/mapped"
	# The child waits on the fifo until the parent has written its id maps.
	# shellcheck disable=SC2016 # expanded by the inner shell
	unshare --user --mount --pid --fork --kill-child --mount-proc --propagation private \
		sh -c 'read -r _ <"$1" && shift && exec "$@"' sh "$gate/mapped" "$me" inner "$@" &
	child=$!
	trap stop EXIT
	trap 'exit 1' INT TERM
	outside=$(readlink /proc/self/ns/user)
	i=0
	while [ "$(readlink "/proc/$child/ns/user" 2>/dev/null || echo gone)" = "$outside" ]; do
		i=$((i + 1))
		[ "$i" -lt 1000 ] || { echo "root.sh: unshare made no user namespace" >&2; exit 1; }
		sleep 0.01
	done
	kill -0 "$child" 2>/dev/null || { wait "$child" || :; cannot "unshare cannot make a user namespace here"; }
	echo "0 0 65536" >"/proc/$child/uid_map"
	echo "0 0 65536" >"/proc/$child/gid_map"
	echo mapped >"$gate/mapped"
	status=0
	wait "$child" || status=$?
	trap - EXIT
	rm -rf "$gate"
	return "$status"
}

# mirror: the URI of the host's Debian archive, the source whose suites
# include the host's own release, from deb822 or one-line sources.
mirror() {
	# shellcheck disable=SC1091
	codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
	[ -n "$codename" ] || cannot "/etc/os-release names no release"
	for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
		[ -f "$list" ] || continue
		case $list in
		*.sources)
			awk -v want="$codename" '
				function flush() {
					if (uri != "" && suites ~ ("(^| )" want "( |$)") && types ~ /(^| )deb( |$)/)
						print uri
					uri = ""; suites = ""; types = ""
				}
				/^[ \t]*$/ { flush(); next }
				/^#/ { next }
				tolower($1) == "uris:" { uri = $2 }
				tolower($1) == "suites:" { $1 = ""; suites = $0 " " }
				tolower($1) == "types:" { $1 = ""; types = $0 " " }
				END { flush() }' "$list"
			;;
		*)
			sed -n "s/^deb[ \t]\+\(\[[^]]*\][ \t]\+\)\?\([^ \t]\+\)[ \t]\+${codename}[ \t].*/\2/p" "$list"
			;;
		esac
	done | head -n 1
}

make_root() {
	[ $# -ge 3 ] || usage
	suite=$1 arch=$2 cache=$3
	shift 3
	need mmdebstrap arch-test apt-get flock sha256sum
	mkdir -p "$cache"
	cache=$(cd "$cache" && pwd)
	for package in "$@"; do
		case $package in
		@board) ;;
		@*) echo "root.sh: no such set of packages: $package" >&2 && exit 2 ;;
		esac
	done
	# shellcheck disable=SC2086 # one word per package
	packages=$(for package in "$@"; do
		case $package in
		@board) printf '%s\n' $board_packages ;;
		*) printf '%s\n' "$package" ;;
		esac
	done | LC_ALL=C sort -u | tr '\n' ',' | sed 's/^,//; s/,$//')
	key=$(printf '%s %s %s' "$suite" "$arch" "$packages" | sha256sum | cut -c 1-12)
	tarball=$cache/$suite-$arch-$key.tar
	exec 9>>"$cache/.lock-$suite-$arch-$key"
	flock 9
	if [ ! -f "$tarball" ]; then
		uri=$(mirror)
		[ -n "$uri" ] || cannot "the host's apt sources name no Debian mirror for its own release"
		source="deb $uri $suite main"
		log=$cache/$suite-$arch-$key.log
		# Whether the mirror answers, with an apt state of its own.
		probe=$(mktemp -d)
		mkdir -p "$probe/lists/partial" "$probe/parts"
		echo "$source" >"$probe/sources.list"
		: >"$probe/status"
		apt-get -q -o Dir::State="$probe" -o Dir::State::Lists="$probe/lists" \
			-o Dir::State::status="$probe/status" -o Dir::Cache="$probe" \
			-o Dir::Etc::SourceList="$probe/sources.list" -o Dir::Etc::SourceParts="$probe/parts" \
			-o APT::Architecture="$arch" -o APT::Architectures="$arch" \
			-o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)" \
			-o APT::Update::Error-Mode=any update >"$log" 2>&1 || {
			rm -rf "$probe"
			cat "$log" >&2
			cannot "Debian's archive at $uri cannot be reached for $suite $arch"
		}
		rm -rf "$probe"
		echo "root.sh: making a $suite $arch root${packages:+ with $packages} (once, into $cache)" >&2
		status=0
		# mmdebstrap hands apt its pipe by number for dash to write to, and
		# dash takes one digit only: no descriptor of ours above 2 goes with
		# it, so that its pipe gets a low one.
		run mmdebstrap --mode=root --variant=apt --architectures="$arch" \
			${packages:+--include="$packages"} --format=tar \
			"$suite" "$tarball.new" "$source" >>"$log" 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- ||
			status=$?
		if [ "$status" -ne 0 ]; then
			rm -f "$tarball.new"
			cat "$log" >&2
			[ "$status" -ne 77 ] || exit 77
			echo "root.sh: mmdebstrap failed; its log is $log" >&2
			exit 1
		fi
		mv "$tarball.new" "$tarball"
	fi
	exec 9>&-
	echo "$tarball"
}

usage() {
	echo "usage: root.sh make SUITE ARCH CACHE_DIR [PACKAGE...] | run COMMAND [ARG...] | fresh TARBALL DIR" >&2
	exit 2
}

[ $# -ge 1 ] || usage
action=$1
shift
case $action in
make) make_root "$@" ;;
run)
	[ $# -ge 1 ] || usage
	run "$@"
	;;
inner) inner "$@" ;;
fresh) fresh "$@" ;;
*) usage ;;
esac
