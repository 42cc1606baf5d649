#!/bin/sh
# SPDX-License-Identifier: ISC
# The upgrade's fixture: the armhf and arm64 packages rebuilt by
# scripts/package.sh from a fresh copy of the tree with the next Debian
# revision (KELVARO_DEBIAN_REVISION=2), as a maintainer makes a rebuild.
# Leaves BUILD_DIR/apt-rebuild.env, a shell file to source, which sets
# KELVARO_REBUILD_PACKAGES, the two .deb files by path.
# usage: rebuild.sh SOURCE_DIR BUILD_DIR
set -eu

[ $# -eq 2 ] || { echo "usage: rebuild.sh SOURCE_DIR BUILD_DIR" >&2; exit 2; }
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$build/apt-rebuild
rm -rf "$work" "$build/apt-rebuild.env"
mkdir -p "$work/kelvaro"
(cd "$source_dir" && git ls-files -co --exclude-standard -z |
	xargs -0 tar -cf - --) | tar -xf - -C "$work/kelvaro"
KELVARO_DEBIAN_REVISION=2 "$work/kelvaro/scripts/package.sh" >"$work/package.out" ||
	{ cat "$work/package.out" >&2; echo "scripts/package.sh failed" >&2; exit 1; }
packages=$(sed "s|^|$work/kelvaro/|" "$work/package.out" | tr '\n' ' ')
for deb in $packages; do
	version=$(dpkg-deb --field "$deb" Version)
	case $version in
	*-2) echo "rebuilt: $deb" ;;
	*) echo "$deb is version $version, not a revision 2" >&2; exit 1 ;;
	esac
done
echo "KELVARO_REBUILD_PACKAGES='${packages% }'" >"$build/apt-rebuild.env"
