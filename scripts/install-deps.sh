#!/bin/sh
# SPDX-License-Identifier: ISC
# Installs the Debian packages a fresh machine lacks for a task.
# usage: install-deps.sh build|test
set -eu

build_packages="cmake g++ make libgtest-dev libgmock-dev"
test_packages="$build_packages g++-arm-linux-gnueabihf qemu-user dpkg-dev groff
	clang clang-format clang-tidy cppcheck libclang-rt-14-dev shellcheck valgrind
	hyperfine sigrok-cli"

case ${1:-} in
build) wanted=$build_packages ;;
test) wanted=$test_packages ;;
*)
	echo "usage: $0 build|test" >&2
	exit 2
	;;
esac

missing=
for package in $wanted; do
	status=$(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null || true)
	[ "$status" = installed ] || missing="$missing $package"
done
[ -n "$missing" ] || exit 0

echo "installing:$missing"
run_as_root=
[ "$(id -u)" -eq 0 ] || run_as_root=sudo
export DEBIAN_FRONTEND=noninteractive
# shellcheck disable=SC2086 # one word per package
$run_as_root apt-get update -qq &&
	$run_as_root apt-get install -y -qq --no-install-recommends $missing
