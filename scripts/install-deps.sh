#!/bin/sh
# SPDX-License-Identifier: ISC
# Installs the Debian packages a fresh machine lacks for a task. Asks for
# root only when something is missing; without root or sudo it says what to
# install, and how, and fails.
# usage: install-deps.sh build|test|bench
set -eu

build_packages="cmake g++ make libgtest-dev"
test_packages="$build_packages g++-arm-linux-gnueabihf g++-aarch64-linux-gnu
	qemu-user dpkg-dev groff lintian clang clang-format clang-tidy
	libclang-rt-dev shellcheck sigrok-cli npm qemu-system-arm cpio"
bench_packages="$build_packages valgrind hyperfine g++-arm-linux-gnueabihf qemu-user npm"

case ${1:-} in
build) wanted=$build_packages ;;
test) wanted=$test_packages ;;
bench) wanted=$bench_packages ;;
*)
	echo "usage: $0 build|test|bench" >&2
	exit 2
	;;
esac

# Where dpkg is missing, a tool on PATH stands for its package.
tool() {
	case $1 in
	g++-arm-linux-gnueabihf) echo arm-linux-gnueabihf-g++ ;;
	g++-aarch64-linux-gnu) echo aarch64-linux-gnu-g++ ;;
	qemu-user) echo qemu-arm ;;
	dpkg-dev) echo dpkg-architecture ;;
	libgtest-dev) echo /usr/include/gtest/gtest.h ;;
	libclang-rt-dev) echo clang ;;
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
		[ "$status" = installed ]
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
if [ "$(id -u)" -eq 0 ]; then
	as_root=
elif command -v sudo >/dev/null 2>&1; then
	as_root=sudo
else
	echo "Install them as root, then run this again:" >&2
	echo "  apt-get install --no-install-recommends$missing" >&2
	exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# shellcheck disable=SC2086 # one word per package
$as_root apt-get update &&
	$as_root apt-get install -y --no-install-recommends $missing
