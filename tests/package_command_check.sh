#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs scripts/package.sh in a fresh copy of the tree, as a board owner does
# from a clone: it prints the path of the armhf and of the arm64 package,
# each is there and of the architecture its name gives, the install guide's table
# of packages quotes what each depends on, and apt, on a board with the
# wiringPi release the install guide installs first, installs each, but not on
# Buster's glibc nor with no wiringPi. Exits 77 (skipped) where a
# cross compiler is missing, except under CI, where that fails.
# usage: package_command_check.sh SOURCE_DIR
set -eu

source_dir=$1
for compiler in arm-linux-gnueabihf-g++ aarch64-linux-gnu-g++; do
	command -v "$compiler" >/dev/null 2>&1 && continue
	if [ "${CI:-}" = true ]; then
		echo "package command FAILED: no $compiler (a skip is a failure under CI)" >&2
		exit 1
	fi
	echo "package command SKIPPED: no $compiler (scripts/install-deps.sh package)"
	exit 77
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/clone"
(cd "$source_dir" && git ls-files -co --exclude-standard -z |
	xargs -0 tar -cf - --) | tar -xf - -C "$work/clone"

status=0
(cd "$work/clone" && scripts/package.sh) >"$work/out" 2>"$work/err" || status=$?
if [ "$status" -ne 0 ] || [ -s "$work/err" ]; then
	echo "scripts/package.sh exited $status:" >&2
	cat "$work/out" "$work/err" >&2
	exit 1
fi
version=$(dpkg-deb --field "$(sed -n 1p "$work/out" | sed "s|^|$work/clone/|")" Version)
expected="build/armhf/kelvaro_${version}_armhf.deb
build/arm64/kelvaro_${version}_arm64.deb"
if [ "$(cat "$work/out")" != "$expected" ]; then
	echo "scripts/package.sh printed, not the two packages:" >&2
	cat "$work/out" >&2
	exit 1
fi

failed=0
for arch in armhf arm64; do
	deb=$work/clone/build/$arch/kelvaro_${version}_$arch.deb
	[ "$(dpkg-deb --field "$deb" Package)" = kelvaro ] || { echo "$deb is not kelvaro" >&2; failed=1; }
	actual=$(dpkg-deb --field "$deb" Architecture)
	[ "$actual" = "$arch" ] || { echo "$(basename "$deb") is for $actual" >&2; failed=1; }
	depends=$(dpkg-deb --field "$deb" Depends)
	row=$(grep -F "| \`kelvaro_${version}_$arch.deb\` |" "$source_dir/docs/install.md" || true)
	case $row in
	*"| \`$depends\` |") ;;
	*)
		echo "docs/install.md's table does not give $arch's Depends, $depends: $row" >&2
		failed=1
		;;
	esac
done
# The packaging guide shows what the command prints.
while read -r line; do
	grep -qxF "    $line" "$source_dir/docs/packaging.md" ||
		{ echo "docs/packaging.md does not show scripts/package.sh printing $line" >&2; failed=1; }
done <"$work/out"

# The WiringPi project's .deb that the install guide installs first is one that
# the package of its architecture accepts: a release's tag is its version.
grep -o 'releases/download/[^ ]*\.deb' "$source_dir/docs/install.md" >"$work/wiringpi" || true
[ -s "$work/wiringpi" ] || { echo "docs/install.md names no WiringPi .deb to download" >&2; failed=1; }
while IFS=/ read -r _ _ tag file; do
	arch=${file##*_}
	arch=${arch%.deb}
	if [ "$file" != "wiringpi_${tag}_$arch.deb" ]; then
		echo "docs/install.md's $tag/$file is not the release's wiringpi_${tag}_$arch.deb" >&2
		failed=1
		continue
	fi
	minimum=$(dpkg-deb --field "$work/clone/build/$arch/kelvaro_${version}_$arch.deb" Depends |
		sed -n 's/.*wiringpi (>= \([^)]*\)).*/\1/p')
	dpkg --compare-versions "$tag" ge "$minimum" ||
		{ echo "docs/install.md's wiringPi $tag is older than the $arch package's $minimum" >&2; failed=1; }
done <"$work/wiringpi"

# What apt does with each package on a board, from the board's dpkg status
# alone (a private apt state with no archive, as no current one carries
# wiringpi): Buster's libc6 is refused, Bookworm's with no wiringPi too, and
# with the install guide's WiringPi release each package installs.
tag=$(sed -n 's|^releases/download/\([^/]*\)/.*|\1|p' "$work/wiringpi" | sed -n 1p)
# board ARCH LIBC6 WIRINGPI: apt's plan for the package on such a board.
board() {
	apt=$work/apt-$1
	rm -rf "$apt"
	mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/parts"
	: >"$apt/sources.list"
	: >"$apt/preferences"
	{
		printf 'Package: libc6\nStatus: install ok installed\nArchitecture: %s\n' "$1"
		printf 'Multi-Arch: same\nVersion: %s\nMaintainer: a board\nDescription: a board\n\n' "$2"
		# As every Debian system has it (priority required).
		printf 'Package: passwd\nStatus: install ok installed\nArchitecture: %s\n' "$1"
		printf 'Version: 1:4.13+dfsg1-1\nMaintainer: a board\nDescription: a board\n\n'
		if [ "$3" != none ]; then
			printf 'Package: wiringpi\nStatus: install ok installed\nArchitecture: %s\n' "$1"
			printf 'Version: %s\nMaintainer: a board\nDescription: a board\n\n' "$3"
		fi
	} >"$apt/status"
	apt-get -s -o Dir::State="$apt" -o Dir::State::status="$apt/status" \
		-o Dir::Cache="$apt" -o Dir::Etc::SourceList="$apt/sources.list" \
		-o Dir::Etc::SourceParts="$apt/parts" -o Dir::Etc::Preferences="$apt/preferences" \
		-o Dir::Etc::PreferencesParts="$apt/parts" -o APT::Architecture="$1" \
		-o APT::Architectures::="$1" -o Debug::NoLocking=1 \
		install "$work/clone/build/$1/kelvaro_${version}_$1.deb" 2>&1
}
while read -r arch libc wiringpi wanted; do
	[ "$wiringpi" != README ] || wiringpi=$tag
	plan=$(board "$arch" "$libc" "$wiringpi" || true)
	case $wanted in
	installs) pattern="^Conf kelvaro ($version local-deb \[$arch\])\$" ;;
	*) pattern="^ kelvaro : Depends: $wanted" ;;
	esac
	echo "$plan" | grep -q "$pattern" ||
		{ echo "apt with $arch libc6 $libc and wiringpi $wiringpi did not say '$pattern':" >&2; echo "$plan" >&2; failed=1; }
done <<END
armhf 2.28-10+rpi1 2.50 libc6 (>= 2.34) but 2.28-10+rpi1 is to be installed
armhf 2.36-9+rpt2+deb12u4 none wiringpi (>= 2.36) but it is not installable
armhf 2.36-9+rpt2+deb12u4 README installs
arm64 2.36-9+deb12u4 2.50 wiringpi (>= 3.1) but 2.50 is to be installed
arm64 2.36-9+deb12u4 README installs
END
[ "$failed" -eq 0 ] || exit 1
echo "scripts/package.sh made:"
sed 's/^/  /' "$work/out"
