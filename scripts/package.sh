#!/bin/sh
# SPDX-License-Identifier: ISC
# Makes the two packages, armhf and arm64, from this tree: installs the cross
# compilers when they are missing, builds each preset and runs cpack in its
# build tree, with no suite. Prints the path of each package. A rebuild takes
# its Debian revision from KELVARO_DEBIAN_REVISION (default: 1).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh" package

for arch in armhf arm64; do
	log=$root/build/package-$arch.log
	mkdir -p "$root/build"
	{
		cmake --preset "$arch" -DKELVARO_DEBIAN_REVISION="${KELVARO_DEBIAN_REVISION:-}" &&
			cmake --build "build/$arch" &&
			(cd "build/$arch" && cpack -G DEB)
	} >"$log" 2>&1 || {
		cat "$log" >&2
		echo "the $arch package failed; its log is $log" >&2
		exit 1
	}
	deb=$(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$log")
	[ -f "$deb" ] || { cat "$log" >&2; echo "cpack named no package" >&2; exit 1; }
	echo "${deb#"$root"/}"
done
