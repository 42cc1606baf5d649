#!/bin/sh
# SPDX-License-Identifier: ISC
# The wiringpi source package built natively, as on a board: in a fresh
# Bookworm armhf root (tests/apt/root.sh) under qemu-user, with the
# repository fixture's kelvaro.sources as the guide tells (Types: deb
# deb-src), apt-get build-dep wiringpi, apt-get source wiringpi, then
# dpkg-buildpackage -b as a user who is not root, with no git and no Debian
# archive among the root's sources. The package it makes is the pool's armhf
# one, byte for byte. Only armhf is built: under qemu a native build is slow,
# and Bookworm's native gcc for arm64 has a fix to AArch64's stack protector
# (CVE-2023-4039) that its cross gcc lacks, so their code differs.
# Exits 77 (skipped) where its inputs cannot be had, except under CI.
# usage: wiringpi_native_check.sh SOURCE_DIR BUILD_DIR
set -eu

[ $# -ge 2 ] || { echo "usage: wiringpi_native_check.sh SOURCE_DIR BUILD_DIR" >&2; exit 2; }
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
name=apt_wiringpi_native
work=$build/apt-wiringpi-native

skip() {
	if [ "${CI:-}" = true ]; then
		echo "$name FAILED: $1 (a skip is a failure under CI)" >&2
		exit 1
	fi
	echo "$name SKIPPED: $1"
	exit 77
}

if [ "${3:-}" != inside ]; then
	[ -f "$build/repository.env" ] || { echo "$name: no $build/repository.env: its fixture did not run" >&2; exit 1; }
	rm -rf "$work"
	mkdir -p "$work"
	status=0
	tarball=$(sh "$source_dir/tests/apt/root.sh" make bookworm armhf "$build/apt-roots" \
		build-essential libcrypt-dev 2>"$work/root.err") || status=$?
	if [ "$status" -eq 77 ]; then
		cat "$work/root.err"
		skip "$(tail -n 1 "$work/root.err")"
	fi
	[ "$status" -eq 0 ] || { cat "$work/root.err" >&2; exit 1; }
	status=0
	sh "$source_dir/tests/apt/root.sh" run sh "$0" "$source_dir" "$build" inside "$tarball" || status=$?
	[ "$status" -ne 77 ] || skip "the namespace cannot be had here"
	exit "$status"
fi

# From here on, inside the namespace that root.sh run made.
tarball=$4
# shellcheck disable=SC1091
. "$build/repository.env"
repo=$KELVARO_REPOSITORY_DIR
version=$(dpkg-parsechangelog -l "$source_dir/package/wiringpi.changelog" -S Version)
pool=$repo/pool/main/w/wiringpi
root=$work/root
sh "$source_dir/tests/apt/root.sh" fresh "$tarball" "$root"
# The source builds with no git, as the guide says: the root has none.
[ ! -e "$root/usr/bin/git" ] || { echo "$name: the root has git, so the build's not needing it goes unproven" >&2; exit 1; }
# The repository at the path its kelvaro.sources names, read-only.
mkdir -p "$root$repo"
mount --bind "$repo" "$root$repo"
mount -o remount,bind,ro "$root$repo"
# The keyring where kelvaro.sources' Signed-By names it, as the keyring
# package puts it.
mkdir -p "$root/usr/share/keyrings"
dpkg-deb --fsys-tarfile "$repo/kelvaro-archive-keyring.deb" |
	tar -xOf - ./usr/share/keyrings/kelvaro-archive-keyring.pgp >"$root/usr/share/keyrings/kelvaro-archive-keyring.pgp"
sed 's/^Types: deb$/Types: deb deb-src/' "$repo/kelvaro.sources" >"$root/etc/apt/sources.list.d/kelvaro.sources"
grep -qx 'Types: deb deb-src' "$root/etc/apt/sources.list.d/kelvaro.sources" ||
	{ echo "$name: kelvaro.sources has no 'Types: deb' line to add deb-src to" >&2; exit 1; }
mkdir -m 0755 "$root/build"
chown 65534:65534 "$root/build"

started=$(date +%s)
status=0
# shellcheck disable=SC2016 # expanded in the root
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C \
	DEBIAN_FRONTEND=noninteractive sh -ec '
	apt-get update -q --error-on=any
	apt-get build-dep -y -q wiringpi
	cd /build
	setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/build sh -ec "
		apt-get source -q wiringpi
		cd wiringpi-3.14
		dpkg-buildpackage -b --no-sign"' >"$work/build.log" 2>&1 || status=$?
echo "$name: apt-get build-dep, apt-get source and dpkg-buildpackage -b in $(($(date +%s) - started)) s"
if [ "$status" -ne 0 ]; then
	tail -n 40 "$work/build.log" >&2
	echo "FAIL $name: the native build exited $status (log: $work/build.log)" >&2
	exit 1
fi
failed=0
deb=$root/build/wiringpi_${version}_armhf.deb
if ! cmp "$deb" "$pool/wiringpi_${version}_armhf.deb"; then
	failed=1
	echo "FAIL $name: the native armhf package differs from the pool's" >&2
	dpkg-deb -c "$deb" >"$work/native.list" 2>&1 || :
	dpkg-deb -c "$pool/wiringpi_${version}_armhf.deb" >"$work/pool.list"
	diff "$work/pool.list" "$work/native.list" >&2 || :
fi
[ "$failed" -eq 0 ] || exit 1
echo "ok   $name: wiringpi_${version}_armhf.deb built on the board from the repository's deb-src, the pool's byte for byte"
