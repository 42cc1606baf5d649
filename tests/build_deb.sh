#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds a build tree's .deb with cpack into OUT_DIR and prints its path;
# fails, with cpack's log, unless it made exactly one. cpack relinks the
# programs in the build tree, so one runs at a time in a tree: every case
# that packages takes BUILD_DIR/.cpack.lock for just that long.
# usage: build_deb.sh BUILD_DIR OUT_DIR
set -eu
build=$1
out=$2
mkdir -p "$out"
(cd "$build" && flock .cpack.lock cpack -G DEB -B "$out" >"$out/cpack.log") ||
	{ cat "$out/cpack.log" >&2; exit 1; }
set -- "$out"/*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
	echo "cpack made no one .deb: $*" >&2
	exit 1
fi
echo "$1"
