#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds the .deb of a build tree, checks its fields and files, that the
# man pages name only guide pages it holds, that its boot unit enables as
# the README says, and runs lintian on it.
# usage: package_check.sh BUILD_DIR ARCHITECTURE VERSION SOURCE_DIR
set -eu

build=$1
architecture=$2
version=$3
source_dir=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One cpack at a time in the tree (build_deb.sh).
(cd "$build" && flock .cpack.lock cpack -G DEB -B "$work" >"$work/cpack.log") ||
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
field Priority optional
# 64-bit 6.x kernels need wiringPi 3.1 to find the board; 2.36 is the first
# to run without root. passwd has the postinst's groupadd.
case $architecture in
arm64) field Depends "libc6 (>= 2.34), passwd, wiringpi (>= 3.1)" ;;
*) field Depends "libc6 (>= 2.34), passwd, wiringpi (>= 2.36)" ;;
esac
# The group turnstile's start of a cycle is polkitd's to allow.
field Recommends polkitd
for name in Maintainer Description; do
	[ -n "$(dpkg-deb --field "$deb" "$name")" ] || { echo "no $name" >&2; failed=1; }
done

# Type and path of every entry, directories aside, with links shown.
contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {
	entry = substr($1, 1, 1) " " $6
	if ($7 == "->") entry = entry " -> " $8
	print entry
}' | sort)
expected=$(sort <<END
- ./usr/bin/kelvaro
- ./usr/bin/pinhigh
- ./usr/bin/pinlow
- ./usr/lib/systemd/system-generators/pinhigh-generator
- ./usr/lib/systemd/system/pinhigh@.service
- ./usr/lib/systemd/system/turnstile-restore.service
- ./usr/lib/systemd/system/turnstile.service
- ./usr/share/polkit-1/rules.d/60-kelvaro.rules
- ./usr/lib/udev/rules.d/60-kelvaro-gpiomem.rules
- ./usr/libexec/kelvaro/pinhigh-ready
- ./usr/share/doc/kelvaro/changelog.Debian.gz
- ./usr/share/doc/kelvaro/changelog.gz
- ./usr/share/doc/kelvaro/HACKING.md
l ./usr/share/doc/kelvaro/LICENSE -> copyright
- ./usr/share/doc/kelvaro/README.md
- ./usr/share/doc/kelvaro/copyright
$(cd "$source_dir" && { find docs -maxdepth 1 -name '*.md'; find docs/images -maxdepth 1 -name '*.svg'; } 2>/dev/null | sed 's|^|- ./usr/share/doc/kelvaro/|')
- ./usr/share/lintian/overrides/kelvaro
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

# Only the armhf package carries the ARMv6 refusal; every package its
# postinst (the groups gpio and turnstile) and prerm (the running cycles). No file is a
# conffile, so removing the package leaves nothing behind.
dpkg-deb --control "$deb" "$work/control"
for script in postinst prerm; do
	[ -x "$work/control/$script" ] || { echo "the $architecture package has no $script" >&2; failed=1; }
done
if [ -e "$work/control/conffiles" ]; then
	echo "the package has conffiles: $(cat "$work/control/conffiles")" >&2
	failed=1
fi
if [ "$architecture" = armhf ]; then
	mkdir "$work/fake"
	for machine in armv6l armv7l aarch64; do
		printf '#!/bin/sh\necho %s\n' "$machine" >"$work/fake/uname"
		chmod +x "$work/fake/uname"
		status=0
		PATH=$work/fake:$PATH "$work/control/preinst" install >"$work/preinst.out" 2>&1 ||
			status=$?
		case $machine:$status in
		armv6l:0) echo "the preinst installs on ARMv6" >&2 && failed=1 ;;
		armv6l:*) grep -q 'ARMv6' "$work/preinst.out" ||
			{ echo "the ARMv6 refusal does not say why" >&2; failed=1; } ;;
		*:0) ;;
		*) echo "the preinst refuses $machine" >&2 && failed=1 ;;
		esac
	done
elif [ -e "$work/control/preinst" ]; then
	echo "a preinst in the $architecture package" >&2
	failed=1
fi

# The packaged binaries are stripped, .comment included.
dpkg-deb --extract "$deb" "$work/root"
for program in kelvaro pinlow pinhigh; do
	sections=$(readelf -SW "$work/root/usr/bin/$program")
	if echo "$sections" | grep -Eq '\.(symtab|debug)'; then
		echo "$program is not stripped" >&2
		failed=1
	fi
	if echo "$sections" | grep -q '\.comment'; then
		echo "$program has a .comment section" >&2
		failed=1
	fi
	if readelf -dW "$work/root/usr/bin/$program" | grep -Eq '\((RPATH|RUNPATH)\)'; then
		echo "$program has an RPATH" >&2
		failed=1
	fi
done

# Each man page names the guide's pages it sends the reader to, and the
# package holds each of them.
for page in kelvaro pinlow; do
	named=$(gzip -dc "$work/root/usr/share/man/man1/$page.1.gz" | sed 's/\\-/-/g' |
		grep -o '/usr/share/doc/kelvaro/[A-Za-z0-9_./-]*[A-Za-z0-9_]' | sort -u)
	[ -n "$named" ] || { echo "$page(1) names no page of the guide" >&2; failed=1; }
	for path in $named; do
		[ -e "$work/root$path" ] || { echo "$page(1) names $path, which the package does not hold" >&2; failed=1; }
	done
done
# The install guide names every file of the package, or its directory.
held=$(tr '\n' ' ' <"$source_dir/docs/install.md" | sed 's/.*The package holds \(.*\) It has no configuration files.*/\1/')
echo "$contents" | sed 's/^. \.//; s/ -> .*//' | while read -r path; do
	named=$path
	until [ "$named" = / ]; do
		case $held in
		*"\`$named\`"*) break ;;
		esac
		named=$(dirname "$named")
	done
	[ "$named" != / ] || echo "docs/install.md does not name $path among the package's files"
done >"$work/unnamed"
[ ! -s "$work/unnamed" ] || { cat "$work/unnamed" >&2; failed=1; }
# The installed README and HACKING.md are the tree's, so their links hold
# (the markdown case follows each one).
for page in README.md HACKING.md; do
	cmp -s "$source_dir/$page" "$work/root/usr/share/doc/kelvaro/$page" ||
		{ echo "the package's $page is not the tree's" >&2; failed=1; }
done

# sudo systemctl enable pinhigh@5, as the README's step 3 gives it, on the
# package's files: a link to the unit in each target it names, and nothing
# else.
if command -v systemctl >/dev/null 2>&1; then
	cp -a "$work/root" "$work/enabled"
	systemctl --root="$work/enabled" enable pinhigh@5 >"$work/enable.log" 2>&1 ||
		{ cat "$work/enable.log" >&2; failed=1; }
	links=$(cd "$work/enabled" && find etc -type l -printf '%p -> %l\n' 2>/dev/null | sort)
	wanted=$(sed -n 's/^WantedBy=//p' "$work/root/usr/lib/systemd/system/pinhigh@.service" | tr ' ' '\n' |
		sed '/^$/d; s|.*|etc/systemd/system/&.wants/pinhigh@5.service -> /usr/lib/systemd/system/pinhigh@.service|' | sort)
	if [ -z "$wanted" ] || [ "$links" != "$wanted" ]; then
		echo "systemctl enable pinhigh@5 made: $links" >&2
		echo "not: $wanted" >&2
		failed=1
	fi
else
	echo "package: systemctl enable pinhigh@5 SKIPPED: no systemctl (the systemd package)"
	[ "${CI:-}" != true ] || failed=1
fi

# The info tags that are ours to fix, the boot unit's among them, must not
# show either.
as_root=
[ "$(id -u)" -ne 0 ] || as_root=--allow-root
lintian $as_root --fail-on error,warning --display-info "$deb" >"$work/lintian" 2>&1 ||
	failed=1
if grep -Eq 'binary-has-unneeded-section|hardening-no-|systemd-' "$work/lintian" || [ "$failed" -ne 0 ]; then
	cat "$work/lintian" >&2
	failed=1
fi
exit "$failed"
