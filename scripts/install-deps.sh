#!/bin/sh
# SPDX-License-Identifier: ISC
# Installs the Debian packages a fresh machine lacks for a task. Acts only
# when something is missing, and then first lists every package apt-get will
# install and the size of the download. As root it installs them; otherwise
# through sudo, but only where sudo needs no password. Anywhere else it
# prints the one command to run as root, and fails, with no prompt.
# usage: install-deps.sh build|try|package|publish|test|bench
set -eu

build_packages="cmake g++ make libgtest-dev"
# The packages are cross builds: no host compiler, no test.
package_packages="cmake make g++-arm-linux-gnueabihf g++-aarch64-linux-gnu"
# What scripts/repository.sh needs to build, index and sign, and no more.
publish_packages="$package_packages git dpkg-dev apt-utils gnupg gpgv xz-utils"
try_packages="$build_packages man-db"
test_packages="$try_packages git g++-arm-linux-gnueabihf g++-aarch64-linux-gnu
	qemu-user dpkg-dev groff lintian clang clang-format clang-tidy
	libclang-rt-dev shellcheck sigrok-cli gtkwave iverilog npm qemu-system-arm cpio systemd
	mmdebstrap arch-test qemu-user-static apt-utils python3
	gnupg gpgv xz-utils rsync
	librsvg2-bin netpbm libxml2-utils cmark-gfm fonts-dejavu-core
	device-tree-compiler"
bench_packages="$build_packages valgrind hyperfine g++-arm-linux-gnueabihf qemu-user npm"

case ${1:-} in
build) wanted=$build_packages ;;
try) wanted=$try_packages ;;
package) wanted=$package_packages ;;
publish) wanted=$publish_packages ;;
test) wanted=$test_packages ;;
bench) wanted=$bench_packages ;;
*)
	echo "usage: $0 build|try|package|publish|test|bench" >&2
	exit 2
	;;
esac

# Where dpkg is missing, a tool on PATH stands for its package.
tool() {
	case $1 in
	g++-arm-linux-gnueabihf) echo arm-linux-gnueabihf-g++ ;;
	g++-aarch64-linux-gnu) echo aarch64-linux-gnu-g++ ;;
	qemu-user) echo qemu-arm ;;
	qemu-user-static) echo qemu-arm-static ;;
	apt-utils) echo apt-ftparchive ;;
	dpkg-dev) echo dpkg-architecture ;;
	libgtest-dev) echo /usr/include/gtest/gtest.h ;;
	libclang-rt-dev) echo clang ;;
	man-db) echo man ;;
	systemd) echo systemd-analyze ;;
	gnupg) echo gpg ;;
	xz-utils) echo xz ;;
	librsvg2-bin) echo rsvg-convert ;;
	netpbm) echo pngtopnm ;;
	libxml2-utils) echo xmllint ;;
	fonts-dejavu-core) echo /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ;;
	device-tree-compiler) echo fdtput ;;
	*) echo "$1" ;;
	esac
}

installed() {
	# npm may come with a Node.js of another origin than Debian's.
	if [ "$1" = npm ] && command -v npm >/dev/null 2>&1; then
		return 0
	fi
	if command -v dpkg-query >/dev/null 2>&1; then
		status=$(dpkg-query -W -f '${db:Status-Status}' "$1" 2>/dev/null || true)
		# While another dpkg run installs anything with a man page (or a
		# library), man-db (or libc-bin) waits for its trigger: installed
		# and usable all the same, as dpkg counts it for a dependency.
		case $status in
		installed | triggers-pending | triggers-awaited) ;;
		*) return 1 ;;
		esac
	else
		probe=$(tool "$1")
		case $probe in
		/*) [ -e "$probe" ] ;;
		*) command -v "$probe" >/dev/null 2>&1 ;;
		esac
	fi
}

missing=
for package in $wanted; do
	installed "$package" || missing="$missing $package"
done
[ -n "$missing" ] || exit 0

echo "missing:$missing"
# One command, so that the whole of it runs as root with sudo in front too.
command="sh -c 'apt-get update && apt-get install -y --no-install-recommends$missing'"
if [ "$(id -u)" -eq 0 ]; then
	as_root=
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
	# -n: never a password prompt, which would hang an unattended run.
	as_root="sudo -n"
else
	if command -v sudo >/dev/null 2>&1; then
		echo "sudo would ask for a password, or this user may not use it." >&2
	fi
	echo "Install them as root, then run this again:" >&2
	echo "  $command" >&2
	exit 1
fi
# sudo passes no environment on.
apt_as_root() {
	$as_root env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get "$@"
}
export LC_ALL=C
apt_as_root update -qq
# What apt-get will install, dependencies included, and what it will fetch.
# shellcheck disable=SC2086 # one word per package
plan=$(apt-get -s install --no-install-recommends $missing | awk '/^Inst /{ print $2 }')
# shellcheck disable=SC2086
bytes=$(apt-get -qq --print-uris install --no-install-recommends $missing |
	awk '{ total += $3 } END { printf "%d", total }')
count=$(echo "$plan" | grep -c .)
size=$(echo "$bytes" | awk '{
	if ($1 >= 1e9) printf "%.1f GB", $1 / 1e9
	else if ($1 >= 1e6) printf "%.0f MB", $1 / 1e6
	else printf "%.0f kB", $1 / 1e3 }')
echo "apt-get will install $count packages, a download of $size:"
# tr takes the last newline too, so one is put back for the next line.
{
	echo "$plan" | tr '\n' ' '
	echo
} | fold -s -w 76 | sed 's/^/  /; s/ *$//'
# Another apt-get or dpkg run holds the lock for a while: wait for it
# rather than fail.
# shellcheck disable=SC2086 # one word per package
apt_as_root -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends $missing
