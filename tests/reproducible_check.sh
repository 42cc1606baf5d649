#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds the package of a cross preset from two copies of the source at
# paths of different lengths, with one SOURCE_DATE_EPOCH, and requires the
# two .debs to be byte for byte the same.
# usage: reproducible_check.sh SOURCE_DIR PRESET
set -eu

source_dir=$1
preset=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
	SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

for copy in a "elsewhere/a/much/longer/path/b"; do
	tree=$work/$copy
	mkdir -p "$tree"
	# The tree as it stands, uncommitted changes included.
	(cd "$source_dir" && git ls-files -co --exclude-standard -z |
		xargs -0 tar -cf - --) | tar -xf - -C "$tree"
	(cd "$tree" && cmake --preset "$preset" -DBUILD_TESTING=OFF >"$work/configure.log" 2>&1 &&
		cmake --build "build/$preset" >"$work/build.log" &&
		cd "build/$preset" && cpack -G DEB -B "$work/$copy.out" >"$work/cpack.log") ||
		{ cat "$work/configure.log" "$work/build.log" "$work/cpack.log" >&2 2>/dev/null; exit 1; }
done

first=$(ls "$work/a.out/"*.deb)
second=$(ls "$work/elsewhere/a/much/longer/path/b.out/"*.deb)
if ! cmp "$first" "$second"; then
	echo "two builds of $(basename "$first") differ" >&2
	exit 1
fi
echo "$(basename "$first"): the same from two trees"
