#!/bin/sh
# SPDX-License-Identifier: ISC
# Reads the configuration of Debian's own arm64 kernel, from its headers
# package in Debian's archive (with an apt state of our own), and checks what
# the install guide tells of it: no /dev/gpiomem driver, which only the Raspberry Pi
# kernels carry, and a /dev/mem that refuses the registers a driver has
# claimed unless iomem=relaxed is given. Exits 77 (skipped) with no archive.
# usage: debian_kernel_check.sh WORK_DIR
set -eu

work=$1
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
skip() {
	echo "Debian arm64 kernel check SKIPPED: $1"
	exit 77
}
command -v apt-get >/dev/null 2>&1 || skip "no apt-get here"

apt=$work/apt
mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/sources.list.d" \
	"$apt/preferences.d" "$work/download"
if [ -f /etc/apt/sources.list ]; then
	cp /etc/apt/sources.list "$apt/sources.list"
else
	: >"$apt/sources.list"
fi
for list in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
	[ ! -f "$list" ] || cp "$list" "$apt/sources.list.d/"
done
: >"$apt/status"
set -- -o APT::Architecture=arm64 -o APT::Architectures::=arm64 \
	-o "Dir::Etc::SourceList=$apt/sources.list" \
	-o "Dir::Etc::SourceParts=$apt/sources.list.d" \
	-o "Dir::Etc::PreferencesParts=$apt/preferences.d" \
	-o "Dir::State=$apt" -o "Dir::State::Lists=$apt/lists" \
	-o "Dir::State::status=$apt/status" \
	-o "Dir::Cache=$apt" -o "Dir::Cache::Archives=$apt/archives"
timeout 300 apt-get "$@" update >"$work/update.log" 2>&1 ||
	skip "no Debian archive: apt-get update failed (see $work/update.log)"
# The metapackage names the current kernel's headers.
headers=$(apt-cache "$@" depends linux-headers-arm64 2>/dev/null |
	sed -n 's/^ *Depends: \(linux-headers-[0-9].*-arm64\)$/\1/p' | head -n 1)
[ -n "$headers" ] || { echo "linux-headers-arm64 names no kernel's headers" >&2; exit 1; }
(cd "$work/download" && timeout 300 apt-get "$@" download "$headers:arm64") \
	>"$work/download.log" 2>&1 ||
	skip "cannot download $headers (see $work/download.log)"
dpkg-deb -x "$work/download/"*.deb "$work/root"
config=$(find "$work/root" -name .config | head -n 1)
[ -f "$config" ] || { echo "$headers holds no .config" >&2; exit 1; }

failed=0
for option in CONFIG_STRICT_DEVMEM=y CONFIG_IO_STRICT_DEVMEM=y; do
	grep -qx "$option" "$config" || { echo "$headers: no $option" >&2; failed=1; }
done
if grep -E '^CONFIG_[A-Z0-9_]*GPIOMEM[A-Z0-9_]*=' "$config" >&2; then
	echo "$headers: a /dev/gpiomem driver" >&2
	failed=1
fi
rm -rf "$apt/lists" "$apt/archives" "$work/root" "$work/download"
[ "$failed" -eq 0 ] || exit 1
echo "$headers: no /dev/gpiomem driver; /dev/mem refuses claimed registers (IO_STRICT_DEVMEM)"
