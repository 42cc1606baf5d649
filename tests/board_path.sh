#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds the tools the way a board does, against an installed wiringPi: here
# the simulated board, installed into a prefix laid out like the real one.
# usage: board_path.sh SOURCE_DIR SIM_BUILD_DIR
set -eu

source_dir=$1
sim_build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$sim_build" --component simboard --prefix "$work/wiringpi" >/dev/null
for file in include/wiringPi.h lib/libwiringPi.so; do
	[ -f "$work/wiringpi/$file" ] || { echo "no $file in the wiringPi prefix" >&2; exit 1; }
done

cmake -S "$source_dir" --preset board -B "$work/board" \
	-DCMAKE_PREFIX_PATH="$work/wiringpi" >"$work/configure.log"
cmake --build "$work/board" >"$work/build.log" ||
	{ cat "$work/build.log" >&2; exit 1; }

status=0
SIMBOARD_STATE=$work/state SIMBOARD_TRACE=$work/trace SIMBOARD_INPUT=6=1 \
	"$work/board/bin/kelvaro" 4 5 6 >"$work/out" 2>&1 || status=$?
expected='wiringPiSetup
pinMode 4 OUTPUT
pinMode 5 OUTPUT
pinMode 6 INPUT
digitalWrite 4 HIGH
digitalWrite 5 LOW
digitalRead 6 HIGH x10
digitalWrite 5 HIGH'
[ "$status" -eq 1 ] || { echo "kelvaro exited $status, not 1" >&2; exit 1; }
[ ! -s "$work/out" ] || { echo "kelvaro printed:" >&2; cat "$work/out" >&2; exit 1; }
[ "$(cat "$work/trace")" = "$expected" ] ||
	{ echo "unexpected trace:" >&2; cat "$work/trace" >&2; exit 1; }

# The default install holds the programs and their pages, never the
# simulated board. The programs carry no RUNPATH, but for a wiringPi found
# outside the loader's directories, as here: they keep the one to it, and
# start with no LD_LIBRARY_PATH. The install target relinks what the build
# tree linked with one.
for tree in "$work/board" "$sim_build"; do
	rm -rf "$work/installed"
	DESTDIR=$work/installed cmake --build "$tree" --target install >/dev/null
	prefix=$work/installed$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$tree/CMakeCache.txt")
	installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sort | tr '\n' ' ')
	case $installed in
	*wiringPi* | *simboard*)
		echo "the install from $tree holds the simulated board: $installed" >&2
		exit 1
		;;
	esac
	for program in kelvaro pinlow pinhigh; do
		[ -x "$prefix/bin/$program" ] ||
			{ echo "the install from $tree lacks bin/$program" >&2; exit 1; }
		runpath=$(readelf -dW "$prefix/bin/$program" | sed -n 's/.*(\(RPATH\|RUNPATH\)) *Library r[a-z]*path: \[\(.*\)\]$/\1 \2/p')
		case $tree in
		"$work/board") wanted="RUNPATH $work/wiringpi/lib" ;;
		*) wanted= ;;
		esac
		if [ "$runpath" != "$wanted" ]; then
			echo "the installed $program from $tree has '$runpath', not '$wanted'" >&2
			exit 1
		fi
	done
	if [ "$tree" = "$work/board" ]; then
		status=0
		env -u LD_LIBRARY_PATH SIMBOARD_STATE="$work/state" SIMBOARD_TRACE="$work/installed.trace" \
			SIMBOARD_INPUT=6=1 "$prefix/bin/kelvaro" 4 5 6 >"$work/out" 2>&1 || status=$?
		if [ "$status" -ne 1 ] || [ -s "$work/out" ] || [ "$(cat "$work/installed.trace")" != "$expected" ]; then
			echo "the installed kelvaro exited $status:" >&2
			cat "$work/out" "$work/installed.trace" >&2
			exit 1
		fi
	fi
done

# On the board, cpack makes a package of the board's architecture from the
# same tree, which apt manages; it depends on Debian's wiringpi, so it keeps
# no RUNPATH, and it holds no preinst, since the board's compiler built it
# for the board. On a 64-bit OS (dpkg stands in here) it asks for 3.1.
mkdir "$work/fake"
# shellcheck disable=SC2016 # the stand-in's own words
printf '#!/bin/sh\n[ "$1" = --print-architecture ] && echo arm64 && exit 0\nexec %s "$@"\n' \
	"$(command -v dpkg)" >"$work/fake/dpkg"
chmod +x "$work/fake/dpkg"
PATH=$work/fake:$PATH cmake -S "$source_dir" --preset board -B "$work/board64" \
	-DCMAKE_PREFIX_PATH="$work/wiringpi" >"$work/configure64.log"
PATH=$work/fake:$PATH cmake --build "$work/board64" >"$work/build64.log" ||
	{ cat "$work/build64.log" >&2; exit 1; }
native=$(dpkg --print-architecture)
# boardpackage TREE ARCH MINIMUM PATH: cpack in TREE, with PATH.
boardpackage() {
	tree=$1 arch=$2 minimum=$3
	rm -f "$tree"/kelvaro_*.deb
	(cd "$tree" && PATH=$4 cpack -G DEB) >"$work/cpack.log" 2>&1 ||
		{ cat "$work/cpack.log" >&2; exit 1; }
	deb=$(echo "$tree"/kelvaro_*_"$arch".deb)
	[ -f "$deb" ] || { echo "cpack in $tree made no package for $arch:" >&2; ls "$tree" >&2; exit 1; }
	depends=$(dpkg-deb --field "$deb" Depends)
	[ "$depends" = "libc6 (>= 2.34), passwd, wiringpi (>= $minimum)" ] ||
		{ echo "the $arch board package depends on $depends" >&2; exit 1; }
	rm -rf "$work/deb"
	dpkg-deb --extract "$deb" "$work/deb"
	dpkg-deb --control "$deb" "$work/deb/DEBIAN"
	[ ! -e "$work/deb/DEBIAN/preinst" ] || { echo "the $arch board package has a preinst" >&2; exit 1; }
	for program in kelvaro pinlow pinhigh; do
		if readelf -dW "$work/deb/usr/bin/$program" | grep -Eq '\((RPATH|RUNPATH)\)'; then
			echo "$program in the $arch board package has an RPATH" >&2
			exit 1
		fi
	done
	contents=$(cd "$work/deb" && find usr \( -type f -o -type l \) | sort | tr '\n' ' ')
	[ "$contents" = "$packaged" ] ||
		{ echo "the $arch board package holds: $contents" >&2; exit 1; }
}
# What the cross-built packages hold too (package_check.sh).
packaged="usr/bin/kelvaro usr/bin/pinhigh usr/bin/pinlow \
usr/lib/systemd/system-generators/pinhigh-generator usr/lib/systemd/system/pinhigh@.service \
usr/lib/systemd/system/turnstile-restore.service usr/lib/systemd/system/turnstile.service \
usr/lib/udev/rules.d/60-kelvaro-gpiomem.rules usr/libexec/kelvaro/pinhigh-ready \
usr/share/doc/kelvaro/changelog.Debian.gz usr/share/doc/kelvaro/changelog.gz \
usr/share/doc/kelvaro/copyright usr/share/lintian/overrides/kelvaro \
usr/share/man/man1/kelvaro.1.gz usr/share/man/man1/pinhigh.1.gz \
usr/share/man/man1/pinlow.1.gz usr/share/polkit-1/rules.d/60-kelvaro.rules "
# and the guide.
packaged=$( (echo "$packaged" | tr ' ' '\n'
	echo usr/share/doc/kelvaro/README.md
	echo usr/share/doc/kelvaro/HACKING.md
	echo usr/share/doc/kelvaro/LICENSE
	cd "$source_dir" && { find docs -maxdepth 1 -name '*.md'; find docs/images -maxdepth 1 -name '*.svg'; } 2>/dev/null | sed 's|^|usr/share/doc/kelvaro/|') |
	sed '/^$/d' | sort | tr '\n' ' ')
boardpackage "$work/board" "$native" 2.36 "$PATH"
boardpackage "$work/board64" arm64 3.1 "$work/fake:$PATH"

# With no wiringPi to be found, configuring says so and names the way out.
if cmake -S "$source_dir" --preset board -B "$work/none" \
	-DCMAKE_PREFIX_PATH="$work/empty" >"$work/none.log" 2>&1; then
	echo "configured with no wiringPi installed" >&2
	exit 1
fi
if ! grep -q 'wiringPi is not installed' "$work/none.log" ||
	! grep -q 'cmake --preset sim' "$work/none.log"; then
	cat "$work/none.log" >&2
	exit 1
fi
# The CMake the install guide asks of a board is the least that the tree and its
# presets ask for, which is the one this build ran with, where they agree.
minimum=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\))$/\1/p' "$source_dir/CMakeLists.txt")
presets=$(tr -d ' \n' <"$source_dir/CMakePresets.json" |
	sed -n 's/.*"cmakeMinimumRequired":{"major":\([0-9]*\),"minor":\([0-9]*\),.*/\1.\2/p')
readme=$(tr '\n' ' ' <"$source_dir/docs/install.md")
if [ "$minimum" != "$presets" ]; then
	echo "CMakeLists.txt asks for CMake $minimum, the presets for $presets" >&2
	exit 1
fi
for claim in "the build needs CMake $minimum" "\`cmake\` ($minimum or later)"; do
	case $readme in
	*"$claim"*) ;;
	*) echo "docs/install.md does not say: $claim" >&2 && exit 1 ;;
	esac
done
echo "board build against $work/wiringpi, with CMake $(cmake --version | sed -n 's/^cmake version //p'), its install and its packages ($native, arm64): ok"
