#!/bin/sh
# SPDX-License-Identifier: ISC
# Makes the project's own wiringpi packages, armhf and arm64, from the pinned
# WiringPi release: its library (with its headers, as upstream's Makefiles
# install them), its device library, the gpio utility and its page, as the
# WiringPi project's own .deb installs them, but with gpio not setuid, the
# library symlinks relative, Depends from dpkg-shlibdeps and every date the
# source's. Beside them the source it was built from: the pinned tree as an
# orig tarball, and this packaging, as a Debian source package (.dsc).
# The tree comes from WIRINGPI_GIT (default: the WiringPi project's own
# repository) at its pinned commit, which is its checksum; the target's
# libc6 and libcrypt1, for dpkg-shlibdeps and the link, from the machine's
# configured Debian sources through an apt state of our own. Both are kept in
# WIRINGPI_CACHE (default: build/wiringpi in this tree). Prints the path of
# each file made. Exits 77, saying why, where the source cannot be had.
# usage: wiringpi-package.sh OUT_DIR
set -eu
# The caller's umask never reaches the packages.
umask 022

[ $# -eq 1 ] || { echo "usage: wiringpi-package.sh OUT_DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
mkdir -p "${WIRINGPI_CACHE:-$root/build/wiringpi}"
cache=$(cd "${WIRINGPI_CACHE:-$root/build/wiringpi}" && pwd)

# The release, its commit, and this packaging's revision: above the WiringPi
# project's own 3.14 (which dpkg reads as 3.14-0), below any 3.14-1 a
# distribution may one day ship.
upstream=3.14
commit=4639b7ac45ff87a9c2271a3d44f7fccb618c88ff
version=$upstream-0kelvaro1
maintainer="Turnstile tools team <turnstile@example.org>"

skip() {
	echo "$1" >&2
	exit 77
}
die() {
	echo "wiringpi-package.sh: $1" >&2
	exit 1
}
for tool in git dpkg-deb dpkg-shlibdeps dpkg-source arm-linux-gnueabihf-gcc aarch64-linux-gnu-gcc; do
	command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed (scripts/install-deps.sh test)"
done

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
# Every date is the pinned commit's unless the caller sets one.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
date=$(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" '+%a, %d %b %Y %H:%M:%S +0000')

# The target's libc6 and libcrypt1, from Debian's archive, through an apt
# state of our own: the host's apt state is never touched.
targets=$cache/target-debs
if [ ! -f "$targets/done" ]; then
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
fi

# build ARCH TRIPLET: the binary package of one architecture, in $out.
build() {
	arch=$1
	triplet=$2
	work=$cache/build-$arch
	rm -rf "$work"
	mkdir -p "$work/deps" "$work/link"
	# The target's packages as dpkg-shlibdeps reads a package being built.
	for package in libc6 libcrypt1; do
		dpkg-deb -R "$targets/${package}_"*"_$arch.deb" "$work/deps/$package"
	done
	crypt=$(find "$work/deps/libcrypt1" -name libcrypt.so.1 | head -n 1)
	ln -s "$crypt" "$work/link/libcrypt.so"
	# Built in a copy at a fixed path, so that no path of this machine's
	# differs between builds; the flags are Debian's hardening ones.
	tree=$work/wiringpi-$upstream
	mkdir -p "$tree"
	(cd "$source" && git archive --format=tar HEAD) | tar -xf - -C "$tree"
	staging=$work/staging
	cc="$triplet-gcc -Wl,-z,relro,-z,now"
	flags="-ffile-prefix-map=$tree=. -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security"
	jobs=$(nproc 2>/dev/null || echo 2)
	{
		make -C "$tree/wiringPi" -j"$jobs" CC="$cc" EXTRA_CFLAGS="$flags" \
			LIBS="-lm -lpthread -lrt -L$work/link -lcrypt" install-deb DEB_DESTDIR="$staging" &&
			make -C "$tree/devLib" -j"$jobs" CC="$cc" EXTRA_CFLAGS="$flags" \
				INCLUDE="-I. -I../wiringPi" install-deb DEB_DESTDIR="$staging" &&
			make -C "$tree/gpio" -j"$jobs" CC="$cc" EXTRA_CFLAGS="$flags" \
				INCLUDE="-I../wiringPi -I../devLib" LDFLAGS="-L$staging/usr/lib -L$work/link" \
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
	gzip -9n "$staging/usr/share/man/man1/gpio.1"
	doc=$staging/usr/share/doc/wiringpi
	mkdir -p "$doc"
	copyright "$doc/copyright"
	changelog | gzip -9n >"$doc/changelog.Debian.gz"
	mkdir -p "$staging/usr/share/lintian/overrides"
	cp "$root/package/wiringpi.lintian-overrides" "$staging/usr/share/lintian/overrides/wiringpi"

	# What the programs link, as dpkg-shlibdeps reads it from the target's
	# own packages; the package's own libraries need no Depends on it.
	mkdir -p "$staging/DEBIAN" "$work/debian"
	symbols >"$staging/DEBIAN/symbols"
	printf 'Source: wiringpi\n\nPackage: wiringpi\nArchitecture: any\n' >"$work/debian/control"
	depends=$(cd "$work" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O -xwiringpi \
		-S"$work/deps/libc6" -S"$work/deps/libcrypt1" -S"$staging" \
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

# symbols: every symbol the libraries export, as of this release.
symbols() {
	for library in libwiringPi libwiringPiDev; do
		echo "$library.so wiringpi #MINVER#"
		echo "* Build-Depends-Package: wiringpi"
		"$triplet-nm" -D --defined-only "$staging/usr/lib/$library.so.$upstream" |
			awk -v v="$upstream" '$2 ~ /^[TDBRVWiu]$/ { print " " $3 "@Base " v }' | LC_ALL=C sort -u
	done
}

changelog() {
	cat <<END
wiringpi ($version) bookworm; urgency=medium

  * Built by the kelvaro project from WiringPi $upstream, commit
    $commit, for armhf and arm64:
    the files of the WiringPi project's own package, with gpio not setuid
    and relative library symlinks.

 -- $maintainer  $date
END
}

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
Copyright: 2026 The kelvaro authors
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

# sourcepackage: the pinned tree as the orig tarball, and this packaging
# beside it, as the .dsc of a Debian source package.
sourcepackage() {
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
	changelog >"$debian/changelog"
	copyright "$debian/copyright"
	cp "$root/scripts/wiringpi-package.sh" "$debian/wiringpi-package.sh"
	cp "$root/package/wiringpi.lintian-overrides" "$debian/wiringpi.lintian-overrides"
	cat >"$debian/control" <<END
Source: wiringpi
Section: electronics
Priority: optional
Maintainer: $maintainer
Build-Depends: git, dpkg-dev, make, gcc-arm-linux-gnueabihf, gcc-aarch64-linux-gnu
Standards-Version: 4.6.2
Homepage: https://github.com/WiringPi/WiringPi
Rules-Requires-Root: no

Package: wiringpi
Architecture: armhf arm64
Depends: \${shlibs:Depends}, \${misc:Depends}
Description: GPIO library and gpio utility for the Raspberry Pi
 The wiringPi library, its device library and headers, and the gpio
 command, built from the WiringPi project's release $upstream.
END
	cat >"$debian/README.source" <<END
The binary packages were built from this tree, commit $commit of the WiringPi
project's repository, by debian/wiringpi-package.sh (the kelvaro project's
scripts/wiringpi-package.sh), which cross-compiles it for armhf and arm64 with
upstream's own Makefiles. See that script for every step and flag.
END
	printf '#!/usr/bin/make -f\n# The packages are made by debian/wiringpi-package.sh; see README.source.\n%%:\n\t@echo "run debian/wiringpi-package.sh: see debian/README.source" >&2; exit 1\n' >"$debian/rules"
	chmod 0755 "$debian/rules" "$debian/wiringpi-package.sh"
	find "$work/wiringpi-$upstream/debian" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
	(cd "$work" && dpkg-source --compression=xz -b "wiringpi-$upstream") >"$work/dpkg-source.log" 2>&1 ||
		{ cat "$work/dpkg-source.log" >&2; die "dpkg-source failed"; }
	for file in "wiringpi_$upstream.orig.tar.gz" "wiringpi_$version.debian.tar.xz" "wiringpi_$version.dsc"; do
		cp "$work/$file" "$out/$file"
		echo "$out/$file"
	done
}

build armhf arm-linux-gnueabihf
build arm64 aarch64-linux-gnu
sourcepackage
