#!/bin/sh
# SPDX-License-Identifier: ISC
# The wiringpi packages of the repository fixture (repository_setup.sh), for
# armhf and arm64:
# - the files the WiringPi project's Makefiles install for its own package
#   (every header of wiringPi/ and devLib's HEADERS, the two libraries, gpio
#   and its page), and under /usr only, and Debian's copyright and changelog;
# - no setuid file and no maintainer script (upstream's postinst makes gpio
#   setuid root); every symlink relative and inside the package;
# - the libraries' sonames as upstream's Makefiles make them, gpio linked to
#   them with no RUNPATH, and every ELF file with full RELRO;
# - Depends: a package for each library they need from outside, libcrypt1
#   among them; gpio runs under qemu and prints its version, and refuses its
#   pin commands to a user who is not root;
# - a version above the WiringPi project's 3.14 and never equal to it, that
#   kelvaro's Depends accept;
# - lintian, bookworm's and trixie's, on the packages and on the .dsc: no
#   tag but those overridden, each override with its reason, and every
#   override used by one of the two;
# - built again, from the same source at another path with a space and
#   under umask 077, byte for byte the same; a cached checkout at another
#   commit or with changes refused;
# - its source in the pool: the orig tarball is the pinned commit's tree, and
#   the .dsc unpacks to it with the script that built the packages; unpacked
#   elsewhere, dpkg-buildpackage -b -aarmhf -d and -aarm64 -d in it, with no
#   git remote to reach, make the pool's packages, byte for byte.
# usage: wiringpi_package_check.sh BUILD_DIR LINTIAN_CACHE_DIR
set -eu

[ $# -eq 2 ] || { echo "usage: wiringpi_package_check.sh BUILD_DIR LINTIAN_CACHE_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
lintian_cache=$2
repo=$build/repository
pool=$repo/pool/main/w/wiringpi
clone=$build/repository-source/kelvaro
cache=$build/repository-cache/wiringpi
work=$build/wiringpi-check
commit=4639b7ac45ff87a9c2271a3d44f7fccb618c88ff
version=$(dpkg-parsechangelog -l "$clone/package/wiringpi.changelog" -S Version)
rm -rf "$work"
mkdir -p "$work"
failed=0
fail() {
	echo "FAILED: $1" >&2
	failed=1
}
tree=$cache/source-$commit
[ -f "$tree/VERSION" ] || { echo "no pinned tree in $tree: run repository_setup first" >&2; exit 1; }

# What upstream's install-deb targets install, and Debian's own files.
{
	(cd "$tree/wiringPi" && ls -- *.h)
	sed -n '/^HEADERS[ \t]*=/,/[^\\]$/p' "$tree/devLib/Makefile" | sed 's/^HEADERS[ \t]*=//; s/\\$//' |
		tr -s ' \t' '\n' | grep .
} | sed 's|^|./usr/include/|' >"$work/expected"
cat >>"$work/expected" <<END
./usr/bin/gpio
./usr/lib/libwiringPi.so
./usr/lib/libwiringPi.so.3.14
./usr/lib/libwiringPiDev.so
./usr/lib/libwiringPiDev.so.3.14
./usr/share/man/man1/gpio.1.gz
./usr/share/doc/wiringpi/copyright
./usr/share/doc/wiringpi/changelog.Debian.gz
./usr/share/lintian/overrides/wiringpi
END
LC_ALL=C sort -o "$work/expected" "$work/expected"

for arch in armhf arm64; do
	case $arch in
	armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm ;;
	arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;;
	esac
	deb=$pool/wiringpi_${version}_$arch.deb
	[ -f "$deb" ] || { fail "no $deb"; continue; }
	[ "$(dpkg-deb --field "$deb" Package)" = wiringpi ] || fail "$arch: not the wiringpi package"
	[ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || fail "$arch: of another architecture"
	[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "$arch: not of version $version"

	dpkg-deb --fsys-tarfile "$deb" | tar -tvf - >"$work/$arch.list"
	awk '$1 !~ /^d/ { print $6 }' "$work/$arch.list" | LC_ALL=C sort >"$work/$arch.files"
	diff "$work/expected" "$work/$arch.files" >"$work/$arch.diff" ||
		{ cat "$work/$arch.diff" >&2; fail "$arch: not the files of upstream's package (< missing, > more)"; }
	awk '$6 !~ /^\.\/(usr\/.*)?$/ { print $6 }' "$work/$arch.list" >"$work/$arch.outside"
	[ ! -s "$work/$arch.outside" ] || fail "$arch: files outside /usr: $(cat "$work/$arch.outside")"
	awk '$1 ~ /[sS]/ || $2 != "root/root"' "$work/$arch.list" >"$work/$arch.odd"
	[ ! -s "$work/$arch.odd" ] || fail "$arch: setuid, setgid or not root's: $(cat "$work/$arch.odd")"
	grep -q '^-rwxr-xr-x root/root .* \./usr/bin/gpio$' "$work/$arch.list" ||
		fail "$arch: gpio is not -rwxr-xr-x root/root"
	controls=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | sed 's|^\./||' | grep . | LC_ALL=C sort | tr '\n' ' ')
	[ "$controls" = "control md5sums symbols triggers " ] ||
		fail "$arch: control members '$controls', not control, md5sums, symbols and triggers"

	root=$work/$arch
	dpkg-deb -x "$deb" "$root"
	# Every link relative and resolving inside the package.
	find "$root" -type l | while read -r link; do
		target=$(readlink "$link")
		case $target in /*) echo "${link#"$root"} -> $target" ;; esac
		[ -e "$link" ] || echo "${link#"$root"} -> $target, which the package lacks"
	done >"$work/$arch.links"
	[ ! -s "$work/$arch.links" ] || fail "$arch: links: $(cat "$work/$arch.links")"
	[ "$(readlink "$root/usr/lib/libwiringPi.so")" = libwiringPi.so.3.14 ] ||
		fail "$arch: libwiringPi.so does not link to libwiringPi.so.3.14"

	for library in libwiringPi libwiringPiDev; do
		soname=$("$triplet-readelf" -d "$root/usr/lib/$library.so.3.14" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
		[ "$soname" = "$library.so" ] || fail "$arch: $library's soname is '$soname', not $library.so"
	done
	# Not a pipe: fail must set failed here, not in a subshell.
	: >"$work/$arch.needed.all"
	for file in usr/bin/gpio usr/lib/libwiringPi.so.3.14 usr/lib/libwiringPiDev.so.3.14; do
		"$triplet-readelf" -d -l "$root/$file" >"$work/elf"
		if ! grep -q 'GNU_RELRO' "$work/elf" || ! grep -q '(FLAGS).*BIND_NOW' "$work/elf"; then
			fail "$arch: $file has no full RELRO"
		fi
		! grep -q '(RPATH)\|(RUNPATH)' "$work/elf" || fail "$arch: $file has a RUNPATH"
		! "$triplet-readelf" -S "$root/$file" | grep -q '\.debug_\|\.symtab' || fail "$arch: $file is not stripped"
		# The build ID: the SHA-1 of the file as shipped, with the ID zeroed.
		id=$("$triplet-readelf" -n "$root/$file" | sed -n 's/^ *Build ID: *//p')
		at=$(od -An -v -tx1 "$root/$file" | tr -d ' \n' |
			awk -v id="$id" '{ i = index($0, id) } END { if (id != "" && i % 2 == 1) print (i - 1) / 2 }')
		cp "$root/$file" "$work/zeroed"
		dd if=/dev/zero of="$work/zeroed" bs=1 seek="${at:-0}" count=20 conv=notrunc 2>/dev/null
		if [ -z "$at" ] || [ "$(sha1sum <"$work/zeroed" | cut -c 1-40)" != "$id" ]; then
			fail "$arch: $file's build ID '$id' is not the SHA-1 of the file with it zeroed"
		fi
		sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' "$work/elf" >>"$work/$arch.needed.all"
	done
	LC_ALL=C sort -u "$work/$arch.needed.all" >"$work/$arch.needed"
	for library in libwiringPi.so libwiringPiDev.so; do
		"$triplet-readelf" -d "$root/usr/bin/gpio" | grep -q "(NEEDED).*\[$library\]" ||
			fail "$arch: gpio does not link $library"
	done

	# Each library needed from outside, and the package Debian has it in.
	depends=$(dpkg-deb --field "$deb" Depends)
	while read -r needed; do
		case $needed in
		libwiringPi.so | libwiringPiDev.so) continue ;;
		libc.so.6 | libm.so.6 | libpthread.so.0 | librt.so.1 | ld-linux*) package=libc6 ;;
		libcrypt.so.1) package=libcrypt1 ;;
		*) fail "$arch: links $needed, of no package this check knows" && continue ;;
		esac
		case ", $depends," in
		*", $package (>= "*) ;;
		*) fail "$arch: links $needed but Depends ($depends) has no $package (>= ...)" ;;
		esac
	done <"$work/$arch.needed"
	grep -qx libcrypt.so.1 "$work/$arch.needed" || fail "$arch: libwiringPi does not link libcrypt.so.1"
	echo "$arch: Depends: $depends"
	tr '\n' ' ' <"$clone/docs/repository.md" | tr -s ' ' | grep -qF "\`Depends: $depends\`" ||
		fail "docs/repository.md does not give the $arch package's Depends: $depends"

	# gpio runs, on the target's own libraries.
	crypt=$(find "$cache/target-debs" -name "libcrypt1_*_$arch.deb" | head -n 1)
	dpkg-deb -x "$crypt" "$work/$arch-crypt"
	libs=$root/usr/lib:$(dirname "$(find "$work/$arch-crypt" -name libcrypt.so.1 | head -n 1)")
	first=$("$qemu" -L "/usr/$triplet" -E "LD_LIBRARY_PATH=$libs" "$root/usr/bin/gpio" -v 2>/dev/null | sed -n 1p || true)
	[ "$first" = "gpio version: 3.14" ] || fail "$arch: gpio -v printed '$first', not 'gpio version: 3.14'"
	# Not setuid, upstream's gpio refuses its pin commands to a user who is
	# not root, as the docs tell, before it touches the board.
	if [ "$(id -u)" -eq 0 ]; then
		user=$(mktemp -d)
		chmod 0755 "$user"
		cp -R "$root" "$user/root"
		cp "$(find "$work/$arch-crypt" -name libcrypt.so.1 | head -n 1)" "$user/root/usr/lib/"
		status=0
		setpriv --reuid=65534 --regid=65534 --clear-groups "$qemu" -L "/usr/$triplet" \
			-E "LD_LIBRARY_PATH=$user/root/usr/lib" "$user/root/usr/bin/gpio" read 5 \
			>"$work/$arch.user.out" 2>"$work/$arch.user.err" || status=$?
		said=$(sed "s|^$user/root/usr/bin/gpio: |gpio: |" "$work/$arch.user.err")
		[ "$status:$said" = "1:gpio: Must be root to run. Program should be suid root. This is an error." ] ||
			fail "$arch: gpio read 5 as a user: exit $status, '$said'"
		grep -qxF "    $said" "$clone/docs/repository.md" ||
			fail "docs/repository.md does not quote what gpio says to a user: $said"
		rm -rf "$user"
	else
		echo "$arch: gpio as a user who is not root SKIPPED: this check runs as that user already"
	fi
done

# The docs name this version and commit.
for word in "\`$version\`" "\`$commit\`" "\`wiringpi_3.14.orig.tar.gz\`" "\`wiringpi_$version.debian.tar.xz\`"; do
	grep -qF "$word" "$clone/docs/repository.md" || fail "docs/repository.md does not name $word"
done

# The version against the WiringPi project's own and what may follow it.
while read -r left op right; do
	dpkg --compare-versions "$left" "$op" "$right" || fail "dpkg does not hold $left $op $right"
done <<END
$version gt 3.14
$version ne 3.14
$version gt 3.14-0
$version lt 3.14-1
$version lt 3.15
$version gt 3.13
END
for deb in "$repo"/pool/main/k/kelvaro/kelvaro_*.deb; do
	minimum=$(dpkg-deb --field "$deb" Depends | sed -n 's/.*wiringpi (>= \([^)]*\)).*/\1/p')
	[ -n "$minimum" ] || { fail "$(basename "$deb") has no Depends on wiringpi (>= ...)"; continue; }
	dpkg --compare-versions "$version" ge "$minimum" ||
		fail "$(basename "$deb") needs wiringpi $minimum, above $version"
done

# lintian: every tag overridden, and every override with its reason; both
# packages in one run of each lintian.
debs="$pool/wiringpi_${version}_armhf.deb $pool/wiringpi_${version}_arm64.deb"
# shellcheck disable=SC2086 # one word per package
lintian --tag-display-limit 0 -I -E --pedantic $debs >"$work/lintian" 2>&1 || true
grep -v '^running with root privileges' "$work/lintian" >"$work/lintian.tags" || true
[ ! -s "$work/lintian.tags" ] ||
	{ cat "$work/lintian.tags" >&2; fail "lintian tags that no override explains"; }
# The next Debian's lintian too, shared with the lintian_trixie cases.
status=0
lintian=$(sh "$(dirname "$0")/lintian_trixie.sh" "$lintian_cache" 2>"$work/lintian-fetch.err") || status=$?
if [ "$status" -eq 0 ]; then
	as_root=
	[ "$(id -u)" -ne 0 ] || as_root=--allow-root
	# shellcheck disable=SC2086 # one word per package
	perl "$lintian" $as_root --tag-display-limit 0 -I -E --pedantic $debs >"$work/lintian-trixie" 2>&1 || true
	[ ! -s "$work/lintian-trixie" ] ||
		{ cat "$work/lintian-trixie" >&2; fail "trixie's lintian has tags that no override explains"; }
	echo "lintian of bookworm and of trixie: every tag overridden, with its reason"
elif [ "$status" -ne 77 ]; then
	cat "$work/lintian-fetch.err" >&2
	fail "trixie's lintian could not be fetched"
elif [ "${CI:-}" = true ]; then
	cat "$work/lintian-fetch.err" >&2
	fail "trixie's lintian could not be fetched (a skip is a failure under CI)"
else
	echo "trixie's lintian SKIPPED: $(tail -n 1 "$work/lintian-fetch.err")"
fi
# The source, by both: a tag one of them leaves is an override it does not
# use, which the other does use (each knows tags the other does not).
dsc=$pool/wiringpi_$version.dsc
lintian --show-overrides --tag-display-limit 0 -I -E --pedantic "$dsc" 2>&1 |
	grep -v '^running with root privileges' >"$work/source-bookworm" || true
if [ -x "$lintian" ]; then
	# shellcheck disable=SC2086 # none or one word
	perl "$lintian" $as_root --show-overrides --tag-display-limit 0 -I -E --pedantic "$dsc" \
		>"$work/source-trixie" 2>&1 || true
	for pair in bookworm:trixie trixie:bookworm; do
		this=${pair%:*}
		awk -v other="$work/source-${pair#*:}" '
			BEGIN { while ((getline line < other) > 0) { split(line, f, " "); if (f[1] == "O:") used[f[4]] = 1 } }
			$1 == "N:" || $1 == "O:" { next }
			$1 == "I:" && $4 == "unused-override" && used[$5] { next }
			{ print }' "$work/source-$this" >"$work/source-$this.tags"
		[ ! -s "$work/source-$this.tags" ] ||
			{ cat "$work/source-$this.tags" >&2; fail "$this's lintian on the .dsc has tags that no override explains"; }
	done
	grep -q '^O: ' "$work/source-bookworm" || fail "bookworm's lintian overrode nothing on the .dsc: did it read it?"
	echo "lintian of bookworm and of trixie on the .dsc: every tag overridden, with its reason"
else
	grep -v '^[NO]: ' "$work/source-bookworm" >"$work/source-bookworm.tags" || true
	echo "lintian of the .dsc SKIPPED an override that only trixie's lintian would use:"
	cat "$work/source-bookworm.tags"
fi
# A reason stands above a group of overrides, up to the next blank line.
for overrides in wiringpi.lintian-overrides wiringpi-source.lintian-overrides; do
	awk '/^#/ { reason = 1; next } /^$/ { reason = 0; next } !reason' "$clone/package/$overrides" >"$work/bare"
	[ ! -s "$work/bare" ] || fail "$overrides: overrides with no reason above them: $(cat "$work/bare")"
done

# Built again, elsewhere, from the same source and downloads, under umask
# 077, with a space in WIRINGPI_CACHE and OUT_DIR: the same bytes.
again="$work/built again"
mkdir -p "$again/cache"
cp -R "$tree" "$again/cache/"
cp -R "$cache/target-debs" "$again/cache/"
status=0
(umask 077 && env -u SOURCE_DATE_EPOCH WIRINGPI_CACHE="$again/cache" WIRINGPI_GIT=file:///nonexistent \
	sh "$clone/scripts/wiringpi-package.sh" "$again/out") >"$again/list" 2>"$again/err" || status=$?
[ "$status" -eq 0 ] || { cat "$again/err" >&2; fail "the second build exited $status"; }
[ "$(wc -l <"$again/list")" -eq 5 ] || fail "the second build made $(wc -l <"$again/list") files, not 5"
while read -r file; do
	cmp -s "$file" "$pool/$(basename "$file")" ||
		fail "$(basename "$file") differs when built again at another path, under umask 077"
done <"$again/list"

# The cached checkout is checked on every run: one moved to another commit,
# or with a file changed or added, is refused before anything is built.
for change in commit edit add; do
	checkout=$work/checkout-$change
	mkdir -p "$checkout"
	cp -R "$tree" "$checkout/"
	copy=$checkout/$(basename "$tree")
	case $change in
	commit)
		git -C "$copy" -c user.name=x -c user.email=x@example.org commit -q --allow-empty -m moved
		message="is at $(git -C "$copy" rev-parse HEAD), not the pinned $commit"
		;;
	edit)
		echo "int changed;" >>"$copy/wiringPi/wiringPi.c"
		message="has changes (wiringPi/wiringPi.c...)"
		;;
	add)
		: >"$copy/wiringPi/extra.c"
		message="has changes (wiringPi/extra.c...)"
		;;
	esac
	status=0
	env -u SOURCE_DATE_EPOCH WIRINGPI_CACHE="$checkout" WIRINGPI_GIT=file:///nonexistent \
		sh "$clone/scripts/wiringpi-package.sh" "$checkout/out" >/dev/null 2>"$checkout/err" || status=$?
	{ [ "$status" -eq 1 ] && [ "$(wc -l <"$checkout/err")" -eq 1 ] && grep -qF "$message" "$checkout/err"; } ||
		{ cat "$checkout/err" >&2; fail "a cached checkout, $change: exit $status, not 1 saying '$message'"; }
	[ -z "$(ls -A "$checkout/out" 2>/dev/null)" ] || fail "a cached checkout, $change: it made $(ls "$checkout/out")"
done

# The source: the pinned tree, and this packaging.
orig=$pool/wiringpi_3.14.orig.tar.gz
mkdir -p "$work/orig" "$work/commit"
tar -xzf "$orig" -C "$work/orig"
(cd "$tree" && git archive --format=tar "$commit") | tar -xf - -C "$work/commit"
diff -r "$work/commit" "$work/orig/wiringpi-3.14" >/dev/null ||
	fail "the orig tarball is not the tree of commit $commit"
(cd "$work" && dpkg-source -x "$pool/wiringpi_$version.dsc" unpacked) >"$work/dpkg-source.log" 2>&1 ||
	{ cat "$work/dpkg-source.log" >&2; fail "the .dsc does not unpack"; }
cmp -s "$work/unpacked/debian/wiringpi-package.sh" "$clone/scripts/wiringpi-package.sh" ||
	fail "the source package does not hold the script that built the packages"
# dpkg-source keeps its quilt state in .pc.
diff -r -x debian -x .pc "$work/commit" "$work/unpacked" >/dev/null ||
	fail "the source package's tree is not the pinned commit's"

# A rebuilder's route: the pool's .dsc unpacked elsewhere, with no git
# remote and no copy of the pinned tree, the targets' libc6 and libcrypt1
# given as a cache (debian/README.source) so that nothing is downloaded; a
# space in its path.
rebuild="$work/re built"
mkdir -p "$rebuild/cache"
cp -R "$cache/target-debs" "$rebuild/cache/"
(cd "$rebuild" && dpkg-source -x "$dsc" wiringpi-3.14) >"$rebuild/unpack.log" 2>&1 ||
	{ cat "$rebuild/unpack.log" >&2; fail "the .dsc does not unpack"; }
for arch in armhf arm64; do
	status=0
	(cd "$rebuild/wiringpi-3.14" && env -u SOURCE_DATE_EPOCH WIRINGPI_CACHE="$rebuild/cache" \
		WIRINGPI_GIT=file:///nonexistent dpkg-buildpackage -b -a"$arch" -d --no-sign) \
		>"$rebuild/$arch.log" 2>&1 || status=$?
	if [ "$status" -ne 0 ]; then
		tail -n 30 "$rebuild/$arch.log" >&2
		fail "dpkg-buildpackage -b -a$arch -d in the unpacked source exited $status"
	elif ! cmp -s "$rebuild/wiringpi_${version}_$arch.deb" "$pool/wiringpi_${version}_$arch.deb"; then
		fail "dpkg-buildpackage -b -a$arch -d made another wiringpi_${version}_$arch.deb than the pool's"
	else
		echo "$arch: dpkg-buildpackage -b -a$arch -d in the unpacked source: the pool's package, byte for byte"
	fi
done
[ -z "$(find "$rebuild/cache" -mindepth 1 -maxdepth 1 ! -name target-debs ! -name '.lock*')" ] ||
	fail "the rebuild wrote into its cache: $(ls -A "$rebuild/cache")"

[ "$failed" -eq 0 ] || exit 1
echo "wiringpi $version: upstream's files, no setuid, relative links, Depends from its links,"
echo "lintian's tags explained, the same when built again, and its source in the pool, which rebuilds them"
