#!/bin/sh
# SPDX-License-Identifier: ISC
# Makes kelvaro-archive-keyring, the package that installs the repository's
# public keys as /usr/share/keyrings/kelvaro-archive-keyring.pgp, the file
# kelvaro.sources names in Signed-By, so that apt keeps a board's keys
# current through a rotation. The keys are FINGERPRINT..., read from
# GNUPGHOME. Where the newest kelvaro-archive-keyring in PUBLISHED_DIR's pool
# holds those keys already, byte for byte, that package is kept and nothing
# is made; otherwise the next version is made in OUT_DIR. Either way it
# prints the path of the package to publish. The same keys and pool give the
# same bytes, wherever and under whatever umask it runs: every date in it is
# the newest signature's of the keys.
# usage: keyring-package.sh OUT_DIR PUBLISHED_DIR FINGERPRINT...
set -eu

[ $# -ge 3 ] || { echo "usage: keyring-package.sh OUT_DIR PUBLISHED_DIR FINGERPRINT..." >&2; exit 2; }
die() {
	echo "keyring-package.sh: $1" >&2
	exit 1
}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
published=$2/pool/main/k/kelvaro-archive-keyring
shift 2
[ -n "${GNUPGHOME:-}" ] || die "GNUPGHOME is not set: name the keyring that holds the keys"
package=kelvaro-archive-keyring
keyring=usr/share/keyrings/$package.pgp
maintainer=$(sed -n 's/^set(CPACK_PACKAGE_CONTACT "\(.*\)")$/\1/p' "$root/CMakeLists.txt")
[ -n "$maintainer" ] || die "CMakeLists.txt names no maintainer"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The keys in fingerprint order, each with only what apt needs of it, so
# that the same keys give the same file whatever order they are named in.
for key in "$@"; do echo "$key"; done | tr 'a-f' 'A-F' | LC_ALL=C sort -u >"$work/keys"
while read -r key; do
	gpg --batch --export --export-options export-minimal "$key" >"$work/key" 2>"$work/gpg.log" ||
		{ cat "$work/gpg.log" >&2; die "gpg could not export the key $key"; }
	[ -s "$work/key" ] || die "no public key $key in $GNUPGHOME"
	cat "$work/key"
done <"$work/keys" >"$work/keyring.pgp"

# The newest published version, and whether it holds these keys already.
version=1
if [ -d "$published" ]; then
	newest=
	for deb in "$published/${package}_"*_all.deb; do
		[ -f "$deb" ] || continue
		this=$(dpkg-deb --field "$deb" Version)
		case $this in *[!0-9]* | "") die "$deb has version '$this', not a number" ;; esac
		if [ -z "$newest" ] || [ "$this" -gt "$(dpkg-deb --field "$newest" Version)" ]; then
			newest=$deb
		fi
	done
	if [ -n "$newest" ]; then
		if dpkg-deb --fsys-tarfile "$newest" | tar -xOf - "./$keyring" | cmp -s - "$work/keyring.pgp"; then
			echo "$newest"
			exit 0
		fi
		version=$(($(dpkg-deb --field "$newest" Version) + 1))
	fi
fi

# Every date is the newest signature's (or key's) of the keyring.
epoch=$(gpg --batch --list-packets "$work/keyring.pgp" 2>/dev/null |
	sed -n 's/.*[ ,]created \([0-9][0-9]*\).*/\1/p' | LC_ALL=C sort -n | tail -n 1)
[ -n "$epoch" ] || die "the keys carry no date"
date=$(LC_ALL=C date -u -d "@$epoch" '+%a, %d %b %Y %H:%M:%S +0000')

staging=$work/staging
doc=$staging/usr/share/doc/$package
mkdir -p "$staging/DEBIAN" "$staging/usr/share/keyrings" "$doc"
cp "$work/keyring.pgp" "$staging/$keyring"
{
	echo "$package ($version) unstable; urgency=medium"
	echo
	while read -r key; do echo "  * The key $key."; done <"$work/keys"
	echo
	echo " -- $maintainer  $date"
} | gzip -9n >"$doc/changelog.gz"
# The project's own terms, under this package's name.
sed 's/^Upstream-Name: .*/Upstream-Name: kelvaro-archive-keyring/' "$root/package/copyright" >"$doc/copyright"
(cd "$staging" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$staging/DEBIAN/md5sums"
size=$(find "$staging/usr" -type f -printf '%s\n' | awk '{ total += int(($1 + 1023) / 1024) } END { print total }')
cat >"$staging/DEBIAN/control" <<END
Package: $package
Version: $version
Architecture: all
Multi-Arch: foreign
Maintainer: $maintainer
Installed-Size: $size
Section: misc
Priority: optional
Description: OpenPGP keys of the kelvaro project's apt repository
 The public keys that sign the repository of the kelvaro turnstile tools
 and wiringpi, as the keyring /usr/share/keyrings/$package.pgp,
 which the repository's kelvaro.sources names in its Signed-By field.
 Upgraded with the rest, it brings a board a new key while the repository
 is signed by the old one too, and drops the old key once it is retired.
END
# Modes and dates of their own, never the caller's umask or clock.
find "$staging" -type d -exec chmod 0755 {} +
find "$staging" -type f -exec chmod 0644 {} +
find "$staging" -exec touch -h -d "@$epoch" {} +
deb=$out/${package}_${version}_all.deb
SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$staging" "$deb.new" >/dev/null
chmod 0644 "$deb.new"
mv "$deb.new" "$deb"
echo "$deb"
