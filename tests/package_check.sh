#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds the .deb of a build tree and checks its fields and files.
# usage: package_check.sh BUILD_DIR ARCHITECTURE VERSION
set -eu

build=$1
architecture=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log") ||
	{ cat "$work/cpack.log" >&2; exit 1; }
deb=$work/kelvaro_${version}_${architecture}.deb
[ -f "$deb" ] || { echo "no $(basename "$deb"); cpack made:" >&2; ls "$work" >&2; exit 1; }

failed=0
field() {
	actual=$(dpkg-deb --field "$deb" "$1")
	if [ "$actual" != "$2" ]; then
		echo "$1: '$actual', not '$2'" >&2
		failed=1
	fi
}
field Package kelvaro
field Version "$version"
field Architecture "$architecture"
field Section electronics
field Depends "libc6 (>= 2.34), wiringpi"
for name in Maintainer Description; do
	[ -n "$(dpkg-deb --field "$deb" "$name")" ] || { echo "no $name" >&2; failed=1; }
done

# Type and path of every entry, directories aside, with links shown.
contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {
	entry = substr($1, 1, 1) " " $6
	if ($7 == "->") entry = entry " -> " $8
	print entry
}' | sort)
expected=$(sort <<'END'
- ./usr/bin/kelvaro
- ./usr/bin/pinhigh
- ./usr/bin/pinlow
- ./usr/share/man/man1/kelvaro.1.gz
- ./usr/share/man/man1/pinlow.1.gz
l ./usr/share/man/man1/pinhigh.1.gz -> pinlow.1.gz
END
)
if [ "$contents" != "$expected" ]; then
	echo "the package holds:" >&2
	echo "$contents" >&2
	failed=1
fi
exit "$failed"
