#!/bin/sh
# SPDX-License-Identifier: ISC
# Makes the project's own wiringpi packages, armhf and arm64, from the pinned
# WiringPi release: its library (with its headers, as upstream's Makefiles
# install them), its device library, the gpio utility and its page, as the
# WiringPi project's own .deb installs them, but with gpio not setuid, the
# library symlinks relative, Depends from dpkg-shlibdeps and every date the
# packaging's changelog's. First the Debian source package (.dsc): the pinned
# tree as the orig tarball, and this packaging, this script among it; then
# each binary package, by dpkg-buildpackage in that source unpacked, whose
# debian/rules runs this script's second form on it.
# The tree comes from WIRINGPI_GIT (default: the WiringPi project's own
# repository) at its pinned commit, which is its checksum; a cross build's
# libc6 and libcrypt1 of the target, for dpkg-shlibdeps and the link, from
# the machine's configured Debian sources through an apt state of our own.
# Both are kept in WIRINGPI_CACHE (default: build/wiringpi in this tree; in
# the second form, TREE/debian/build/cache). Prints the path of each file made.
# Exits 77, saying why, where the source cannot be had.
# usage: wiringpi-package.sh OUT_DIR
#        wiringpi-package.sh --binary ARCH TREE OUT_DIR
#   the second makes the ARCH package from TREE, an unpacked wiringpi source
#   package, in OUT_DIR: natively where ARCH is the machine's own, else cross.
set -eu
# The caller's umask never reaches the packages.
umask 022

usage() {
	echo "usage: wiringpi-package.sh OUT_DIR | --binary ARCH TREE OUT_DIR" >&2
	exit 2
}
case ${1:-} in
--binary) [ $# -eq 4 ] || usage ;;
*) [ $# -eq 1 ] || usage ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)

# The release and its commit; the packaging's version is its changelog's.
upstream=3.14
commit=4639b7ac45ff87a9c2271a3d44f7fccb618c88ff
maintainer="Turnstile tools team <turnstile@example.org>"

skip() {
	echo "$1" >&2
	exit 77
}
die() {
	echo "wiringpi-package.sh: $1" >&2
	exit 1
}
need() {
	for tool in "$@"; do
		command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed (scripts/install-deps.sh test)"
	done
}

# targets: the target's libc6 and libcrypt1 for armhf and arm64, from
# Debian's archive, through an apt state of our own (the host's apt state is
# never touched), once into $cache/target-debs.
targets() {
	targets=$cache/target-debs
	(
		flock 8
		[ ! -f "$targets/done" ] || exit 0
		apt=$cache/apt
		rm -rf "$apt" "$targets"
		mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/sources.list.d" \
			"$apt/preferences.d" "$targets"
		: >"$apt/sources.list"
		[ ! -f /etc/apt/sources.list ] || cp /etc/apt/sources.list "$apt/sources.list"
		for list in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
			[ ! -f "$list" ] || cp "$list" "$apt/sources.list.d/"
		done
		: >"$apt/status"
		set -- -q -o APT::Architecture=armhf -o APT::Architectures=armhf,arm64 \
			-o "Dir::Etc::SourceList=$apt/sources.list" \
			-o "Dir::Etc::SourceParts=$apt/sources.list.d" \
			-o "Dir::Etc::Preferences=$apt/preferences" \
			-o "Dir::Etc::PreferencesParts=$apt/preferences.d" \
			-o "Dir::State=$apt" -o "Dir::State::Lists=$apt/lists" \
			-o "Dir::State::status=$apt/status" \
			-o "Dir::Cache=$apt" -o "Dir::Cache::Archives=$apt/archives" \
			-o "Debug::NoLocking=true"
		# As root, apt would download as _apt, who cannot write here.
		[ "$(id -u)" -ne 0 ] || set -- "$@" -o "APT::Sandbox::User=root"
		echo "fetching libc6 and libcrypt1 for armhf and arm64 from the Debian archive" >&2
		timeout 180 apt-get "$@" update >"$apt/update.log" 2>&1 ||
			skip "no Debian archive: apt-get update failed (see $apt/update.log)"
		(cd "$targets" && timeout 120 apt-get "$@" download libc6:armhf libcrypt1:armhf \
			libc6:arm64 libcrypt1:arm64) >"$apt/download.log" 2>&1 ||
			skip "no Debian archive: libc6 and libcrypt1 could not be downloaded (see $apt/download.log)"
		rm -rf "$apt"
		: >"$targets/done"
	) 8>>"$cache/.lock-targets"
}

# binary ARCH TREE OUT_DIR: the package of ARCH, built from TREE (an unpacked
# source package, whose debian/ gives the version, changelog, copyright and
# overrides) in TREE/debian/build, into OUT_DIR.
binary() {
	arch=$1
	tree=$(cd "$2" && pwd)
	mkdir -p "$3"
	out=$(cd "$3" && pwd)
	case $arch in
	armhf) triplet=arm-linux-gnueabihf ;;
	arm64) triplet=aarch64-linux-gnu ;;
	*) die "wiringpi is built for armhf and arm64, not '$arch'" ;;
	esac
	need make dpkg-deb dpkg-shlibdeps dpkg-parsechangelog sha1sum "$triplet-gcc" "$triplet-strip" "$triplet-nm" "$triplet-readelf"
	debian=$tree/debian
	if [ ! -f "$debian/changelog" ] || [ ! -f "$tree/VERSION" ]; then
		die "$tree is not an unpacked wiringpi source"
	fi
	[ "$(cat "$tree/VERSION")" = "$upstream" ] || die "$tree is not wiringPi $upstream"
	version=$(dpkg-parsechangelog -l "$debian/changelog" -S Version)
	SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$debian/changelog" -S Timestamp)}
	export SOURCE_DATE_EPOCH
	work=$debian/build
	rm -rf "$work"
	# Upstream's Makefiles split the paths they are given at spaces: where
	# TREE's path holds one, the build runs in a directory of its own.
	made=$work
	case $work in
	*[[:space:]]*)
		made=$(mktemp -d)
		trap 'rm -rf "$made"' EXIT
		case $made in *[[:space:]]*) die "the temporary directory $made holds a space too" ;; esac
		;;
	esac
	mkdir -p "$work/deps" "$made/link"

	# Cross, the target's own libc6 and libcrypt1 stand in for the build
	# machine's; native, the installed ones are the target's.
	set --
	if [ "$(dpkg --print-architecture)" != "$arch" ]; then
		mkdir -p "${WIRINGPI_CACHE:-$work/cache}"
		cache=$(cd "${WIRINGPI_CACHE:-$work/cache}" && pwd)
		targets
		for package in libc6 libcrypt1; do
			dpkg-deb -R "$targets/${package}_"*"_$arch.deb" "$work/deps/$package"
			set -- "$@" -S"$work/deps/$package"
		done
		crypt=$(find "$work/deps/libcrypt1" -name libcrypt.so.1 | head -n 1)
		ln -s "$crypt" "$made/link/libcrypt.so"
	fi

	# Built in a copy, outside debian/, which the flags map to "."; the flags
	# are Debian's hardening ones.
	copy=$made/wiringpi-$upstream
	mkdir -p "$copy"
	(cd "$tree" && tar -cf - --exclude=./debian --exclude=./.pc .) | tar -xf - -C "$copy"
	staging=$made/staging
	cc="$triplet-gcc -Wl,-z,relro,-z,now"
	flags="-ffile-prefix-map=$copy=. -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security"
	# DEB_BUILD_OPTIONS' parallel=N, as Debian's builders give it.
	jobs=$(echo " ${DEB_BUILD_OPTIONS:-} " | sed -n 's/.* parallel=\([1-9][0-9]*\) .*/\1/p')
	[ -n "$jobs" ] || jobs=$(nproc 2>/dev/null || echo 2)
	{
		make -C "$copy/wiringPi" -j"$jobs" CC="$cc" EXTRA_CFLAGS="$flags" WIRINGPI_SONAME_SUFFIX= \
			LIBS="-lm -lpthread -lrt -L$made/link -lcrypt" install-deb DEB_DESTDIR="$staging" &&
			make -C "$copy/devLib" -j"$jobs" CC="$cc" EXTRA_CFLAGS="$flags" WIRINGPI_SONAME_SUFFIX= \
				INCLUDE="-I. -I../wiringPi" install-deb DEB_DESTDIR="$staging" &&
			make -C "$copy/gpio" -j"$jobs" CC="$cc" EXTRA_CFLAGS="$flags" \
				INCLUDE="-I../wiringPi -I../devLib" LDFLAGS="-L$staging/usr/lib -L$made/link" \
				install-deb DEB_DESTDIR="$staging"
	} >"$work/make.log" 2>&1 || { cat "$work/make.log" >&2; die "wiringPi did not build for $arch"; }

	# Upstream's symlinks point into the build tree: relative instead.
	for library in libwiringPi libwiringPiDev; do
		[ -f "$staging/usr/lib/$library.so.$upstream" ] || die "no $library.so.$upstream was built"
		rm -f "$staging/usr/lib/$library.so"
		ln -s "$library.so.$upstream" "$staging/usr/lib/$library.so"
		"$triplet-strip" --remove-section=.comment --remove-section=.note --strip-unneeded \
			"$staging/usr/lib/$library.so.$upstream"
		chmod 0644 "$staging/usr/lib/$library.so.$upstream"
	done
	# Not setuid: a user in the gpio group reaches /dev/gpiomem without it.
	"$triplet-strip" --remove-section=.comment --remove-section=.note "$staging/usr/bin/gpio"
	chmod 0755 "$staging/usr/bin/gpio"
	for file in usr/bin/gpio usr/lib/libwiringPi.so.$upstream usr/lib/libwiringPiDev.so.$upstream; do
		rehash "$staging/$file"
	done
	gzip -9n "$staging/usr/share/man/man1/gpio.1"
	doc=$staging/usr/share/doc/wiringpi
	mkdir -p "$doc"
	cp "$debian/copyright" "$doc/copyright"
	gzip -9nc "$debian/changelog" >"$doc/changelog.Debian.gz"
	mkdir -p "$staging/usr/share/lintian/overrides"
	cp "$debian/wiringpi.lintian-overrides" "$staging/usr/share/lintian/overrides/wiringpi"

	# What the programs link, as dpkg-shlibdeps reads it from the target's
	# own packages; the package's own libraries need no Depends on it.
	mkdir -p "$staging/DEBIAN"
	symbols >"$staging/DEBIAN/symbols"
	depends=$(cd "$tree" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O -xwiringpi "$@" -S"$staging" \
		"$staging/usr/bin/gpio" "$staging/usr/lib/libwiringPi.so.$upstream" \
		"$staging/usr/lib/libwiringPiDev.so.$upstream" 2>"$work/shlibdeps.log") ||
		{ cat "$work/shlibdeps.log" >&2; die "dpkg-shlibdeps failed for $arch"; }
	depends=${depends#shlibs:Depends=}
	case $depends in *libcrypt1*) ;; *) die "the $arch Depends lack libcrypt1: $depends" ;; esac

	printf 'activate-noawait ldconfig\n' >"$staging/DEBIAN/triggers"
	(cd "$staging" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$staging/DEBIAN/md5sums"
	size=$(find "$staging/usr" \( -type f -o -type l \) -printf '%s\n' |
		awk '{ total += int(($1 + 1023) / 1024) } END { print total }')
	cat >"$staging/DEBIAN/control" <<END
Package: wiringpi
Source: wiringpi
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Section: electronics
Priority: optional
Homepage: https://github.com/WiringPi/WiringPi
Description: GPIO library and gpio utility for the Raspberry Pi
 The wiringPi library, its device library and headers, and the gpio
 command, built from the WiringPi project's release $upstream: the files
 the WiringPi project's own wiringpi package installs, with gpio not
 setuid root. A user in the gpio group reaches /dev/gpiomem without it.
END
	chmod 0644 "$staging/DEBIAN/control" "$staging/DEBIAN/md5sums" \
		"$staging/DEBIAN/symbols" "$staging/DEBIAN/triggers"
	find "$staging" -type d -exec chmod 0755 {} +
	find "$staging" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
	deb=$out/wiringpi_${version}_$arch.deb
	dpkg-deb --root-owner-group -Zxz --build "$staging" "$deb" >/dev/null
	echo "$deb"
}

# rehash ELF: the build ID of ELF, stripped, made the SHA-1 of its own bytes
# with the ID zeroed, as ld makes it of the unstripped file. ld's also hashes
# what strip removes, among it the compiler's version string: Bookworm's
# native gcc and its cross gcc make the same code, but not the same string.
rehash() {
	at=$("$triplet-readelf" -SW "$1" | sed 's/^ *\[ *[0-9]*\]//' |
		awk '$1 == ".note.gnu.build-id" && $5 == "000024" { print $4 }')
	[ -n "$at" ] || die "$1 has no SHA-1 build ID"
	# The ID follows the note's sizes, type and "GNU\0".
	at=$(($(printf '%d' "0x$at") + 16))
	dd if=/dev/zero of="$1" bs=1 seek="$at" count=20 conv=notrunc 2>/dev/null
	sha1sum <"$1" | cut -c 1-40 | sed 's/../& /g' | tr ' ' '\n' | grep . | while read -r byte; do
		# shellcheck disable=SC2059 # the format is the byte's octal escape
		printf "\\$(printf '%03o' "0x$byte")"
	done | dd of="$1" bs=1 seek="$at" count=20 conv=notrunc 2>/dev/null
}

# symbols: every symbol the libraries export, as of this release.
symbols() {
	for library in libwiringPi libwiringPiDev; do
		echo "$library.so wiringpi #MINVER#"
		echo "* Build-Depends-Package: wiringpi"
		"$triplet-nm" -D --defined-only "$staging/usr/lib/$library.so.$upstream" |
			awk -v v="$upstream" '$2 ~ /^[TDBRVWiu]$/ { print " " $3 "@Base " v }' | LC_ALL=C sort -u
	done
}

if [ "$1" = --binary ]; then
	binary "$2" "$3" "$4"
	exit 0
fi

need git dpkg-source dpkg-buildpackage dpkg-parsechangelog
mkdir -p "$1"
out=$(cd "$1" && pwd)
mkdir -p "${WIRINGPI_CACHE:-$root/build/wiringpi}"
cache=$(cd "${WIRINGPI_CACHE:-$root/build/wiringpi}" && pwd)
exec 9>>"$cache/.lock"
flock 9

# The pinned tree: fetched by its commit alone and checked out exactly.
source=$cache/source-$commit
if [ ! -f "$source/VERSION" ]; then
	url=${WIRINGPI_GIT:-https://github.com/WiringPi/WiringPi.git}
	# git would take it as an option (--upload-pack=COMMAND runs COMMAND).
	case $url in -*) die "WIRINGPI_GIT='$url' starts with '-', which git would take as an option: refused" ;; esac
	echo "fetching wiringPi $upstream ($commit) from $url (giving up after 60 s, or 10 s without progress)" >&2
	rm -rf "$source.new"
	git init -q "$source.new"
	status=0
	GIT_TERMINAL_PROMPT=0 GIT_ASKPASS=true GIT_HTTP_LOW_SPEED_LIMIT=1000 GIT_HTTP_LOW_SPEED_TIME=10 \
		timeout 60 git -C "$source.new" fetch -q --depth 1 --no-tags -- "$url" "$commit" \
		</dev/null >"$cache/git.log" 2>&1 || status=$?
	if [ "$status" -ne 0 ]; then
		why=$(grep -v '^[ \t]*$' "$cache/git.log" | head -n 1)
		[ "$status" -ne 124 ] || why="no answer in 60 s"
		skip "no wiringPi $upstream: git could not fetch $commit from $url: ${why:-git fetch exited $status}"
	fi
	git -C "$source.new" -c advice.detachedHead=false checkout -q --detach "$commit" ||
		die "commit $commit of $url did not check out"
	head=$(git -C "$source.new" rev-parse HEAD)
	[ "$head" = "$commit" ] || die "$url gave commit $head, not the pinned $commit"
	[ "$(cat "$source.new/VERSION")" = "$upstream" ] || die "the pinned tree is not wiringPi $upstream"
	mv "$source.new" "$source"
fi
# On every run, as a cached checkout may have been moved or edited since:
# the pinned commit, and nothing changed in its tree.
head=$(git -C "$source" rev-parse HEAD 2>&1) ||
	die "git cannot read the cached checkout $source: $(echo "$head" | sed -n 1p)"
[ "$head" = "$commit" ] ||
	die "the cached checkout $source is at $head, not the pinned $commit: remove it to fetch it again"
changed=$(git -C "$source" status --porcelain --untracked-files=all 2>&1) ||
	die "git cannot read the cached checkout $source: $(echo "$changed" | sed -n 1p)"
[ -z "$changed" ] ||
	die "the cached checkout $source has changes ($(echo "$changed" | sed -n 1p | cut -c 4-)...): remove it to fetch it again"
changelog=$root/package/wiringpi.changelog
version=$(dpkg-parsechangelog -l "$changelog" -S Version)
# Every date is the changelog's unless the caller sets one, as
# dpkg-buildpackage does.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$changelog" -S Timestamp)}
export SOURCE_DATE_EPOCH

copyright() {
	cat >"$1" <<END
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: WiringPi
Source: https://github.com/WiringPi/WiringPi
Comment: Built from commit $commit (release $upstream). The source, this
 packaging included, is the wiringpi source package beside this one in the
 repository it came from.

Files: *
Copyright: 2012-2025 Gordon Henderson and contributors
License: LGPL-3+

Files: debian/*
Copyright: 2026-2027 The kelvaro authors
License: ISC
 Permission to use, copy, modify, and/or distribute this software for any
 purpose with or without fee is hereby granted, provided that the above
 copyright notice and this permission notice appear in all copies.
 .
 THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES
 WITH REGARD TO THIS SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF
 MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL THE AUTHOR BE LIABLE FOR
 ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES
 WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN
 ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF
 OR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS SOFTWARE.

License: LGPL-3+
 This library is free software; you can redistribute it and/or modify it
 under the terms of the GNU Lesser General Public License as published by
 the Free Software Foundation; either version 3 of the License, or (at your
 option) any later version.
 .
 On Debian systems, the complete text of the GNU Lesser General Public
 License version 3 can be found in /usr/share/common-licenses/LGPL-3.
END
}

# The source package: the pinned tree as the orig tarball, and this
# packaging beside it.
work=$cache/source-package
rm -rf "$work"
mkdir -p "$work"
orig=$work/wiringpi_$upstream.orig.tar.gz
(cd "$source" && git archive --format=tar --prefix="wiringpi-$upstream/" HEAD) | gzip -9n >"$orig"
tar -xzf "$orig" -C "$work"
# The tree's own debian/ is an older packaging's: this one replaces it.
debian=$work/wiringpi-$upstream/debian
rm -rf "$debian"
mkdir -p "$debian/source"
echo "3.0 (quilt)" >"$debian/source/format"
cp "$changelog" "$debian/changelog"
copyright "$debian/copyright"
cp "$root/scripts/wiringpi-package.sh" "$debian/wiringpi-package.sh"
cp "$root/package/wiringpi.lintian-overrides" "$debian/wiringpi.lintian-overrides"
cp "$root/package/wiringpi-source.lintian-overrides" "$debian/source/lintian-overrides"
mkdir -p "$debian/upstream"
printf 'Repository: https://github.com/WiringPi/WiringPi.git\nRepository-Browse: https://github.com/WiringPi/WiringPi\nBug-Database: https://github.com/WiringPi/WiringPi/issues\n' \
	>"$debian/upstream/metadata"
# Upstream's releases are its repository's tags.
printf 'version=4\nhttps://github.com/WiringPi/WiringPi/tags .*/(\\d[\\d.]*)\\.tar\\.gz\n' >"$debian/watch"
cat >"$debian/control" <<END
Source: wiringpi
Section: electronics
Priority: optional
Maintainer: $maintainer
Build-Depends: libcrypt-dev
Standards-Version: 4.6.2
Homepage: https://github.com/WiringPi/WiringPi
Rules-Requires-Root: no

Package: wiringpi
Architecture: armhf arm64
Depends: \${shlibs:Depends}, \${misc:Depends}
Description: GPIO library and gpio utility for the Raspberry Pi
 The wiringPi library, its device library and headers, and the gpio
 command, built from the WiringPi project's release $upstream: the files
 the WiringPi project's own wiringpi package installs, with gpio not
 setuid root. A user in the gpio group reaches /dev/gpiomem without it.
END
cat >"$debian/rules" <<'END'
#!/usr/bin/make -f
# The package of the host architecture, made by debian/wiringpi-package.sh
# from this tree: see README.source.
include /usr/share/dpkg/pkg-info.mk
include /usr/share/dpkg/architecture.mk

deb = wiringpi_$(DEB_VERSION)_$(DEB_HOST_ARCH).deb

build build-arch: debian/out/$(deb)
build-indep:

debian/out/$(deb):
	sh debian/wiringpi-package.sh --binary $(DEB_HOST_ARCH) . debian/out

binary binary-arch: build-arch
	cp debian/out/$(deb) ../$(deb)
	dpkg-distaddfile $(deb) electronics optional
binary-indep:

clean:
	rm -rf debian/build debian/out debian/files

.PHONY: build build-arch build-indep binary binary-arch binary-indep clean
END
cat >"$debian/README.source" <<END
This is commit $commit of the WiringPi project's repository (release
$upstream), unpatched, with this packaging in place of the tree's own debian/.

debian/rules builds the package of the host architecture with
debian/wiringpi-package.sh (the kelvaro project's
scripts/wiringpi-package.sh), which compiles the tree with upstream's own
Makefiles and Debian's hardening flags; see that script for every step.

On a board, natively:

    apt-get build-dep wiringpi
    dpkg-buildpackage -b

On a Debian machine of another architecture, cross, with the cross compiler
(gcc-arm-linux-gnueabihf or gcc-aarch64-linux-gnu) installed and -d, since
the target's libcrypt-dev is not:

    dpkg-buildpackage -b -aarmhf -d
    dpkg-buildpackage -b -aarm64 -d

A cross build takes the target's libc6 and libcrypt1 from the machine's
configured Debian sources, through an apt state of its own under
debian/build (or WIRINGPI_CACHE), for the link and for dpkg-shlibdeps.
Cross on a Debian 12 machine, and natively on a Bookworm armhf board, the
package is the repository's, byte for byte.
END
chmod 0755 "$debian/rules" "$debian/wiringpi-package.sh"
find "$debian" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$work" && dpkg-source --compression=xz -b "wiringpi-$upstream") >"$work/dpkg-source.log" 2>&1 ||
	{ cat "$work/dpkg-source.log" >&2; die "dpkg-source failed"; }
dsc=$work/wiringpi_$version.dsc

# The binaries, from that source as dpkg-source unpacks it.
targets
(cd "$work" && dpkg-source -x "$dsc" build >"$work/unpack.log" 2>&1) ||
	{ cat "$work/unpack.log" >&2; die "the source package does not unpack"; }
for arch in armhf arm64; do
	(cd "$work/build" && WIRINGPI_CACHE=$cache dpkg-buildpackage -b -a"$arch" -d --no-sign) \
		>"$work/build-$arch.log" 2>&1 ||
		{ cat "$work/build-$arch.log" >&2; die "dpkg-buildpackage -a$arch failed"; }
	cp "$work/wiringpi_${version}_$arch.deb" "$out/"
	echo "$out/wiringpi_${version}_$arch.deb"
done
for file in "wiringpi_$upstream.orig.tar.gz" "wiringpi_$version.debian.tar.xz" "wiringpi_$version.dsc"; do
	cp "$work/$file" "$out/$file"
	echo "$out/$file"
done
