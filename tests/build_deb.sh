#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds a build tree's .deb with cpack into OUT_DIR and prints its path;
# fails, with cpack's log, unless it made exactly one.
# usage: build_deb.sh BUILD_DIR OUT_DIR
set -eu
build=$1
out=$2
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log") ||
	{ cat "$out/cpack.log" >&2; exit 1; }
set -- "$out"/*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
	echo "cpack made no one .deb: $*" >&2
	exit 1
fi
echo "$1"
