#!/bin/sh
# SPDX-License-Identifier: ISC
# The repository fixture's keyring package (repository_setup.sh), as
# Debian's debian-archive-keyring is: kelvaro-archive-keyring, Architecture
# all, in both suites for both architectures; it holds the signing key alone,
# as a binary keyring in /usr/share/keyrings, against which each suite's
# InRelease verifies, and the route's copy is the pool's. Made again by
# scripts/keyring-package.sh under another umask, in another directory, with
# the key named otherwise: the same bytes; against the published pool the
# same key keeps the published package, and a key added or a new expiry date
# makes version 2. lintian, bookworm's (the host's) and trixie's, pedantic:
# no tag at all.
# usage: keyring_package_check.sh SOURCE_DIR BUILD_DIR
set -eu

source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$build/keyring-package-check
rm -rf "$work"
mkdir -p "$work"
failed=0
fail() {
	echo "FAILED: $1" >&2
	failed=1
}
# shellcheck disable=SC1091 # written by repository_setup.sh
. "$build/repository.env"
repo=$KELVARO_REPOSITORY_DIR
script=$(dirname "$KELVARO_REPOSITORY_SCRIPT")/keyring-package.sh
name=kelvaro-archive-keyring
deb=$repo/pool/main/k/$name/${name}_1_all.deb
keyring=usr/share/keyrings/$name.pgp

[ "$(ls "$repo/pool/main/k/$name")" = "${name}_1_all.deb" ] ||
	fail "the pool holds other than ${name}_1_all.deb: $(ls "$repo/pool/main/k/$name")"
cmp -s "$deb" "$repo/$name.deb" || fail "$name.deb is not the pool's ${name}_1_all.deb"
for field in "Package: $name" "Version: 1" "Architecture: all" "Multi-Arch: foreign" "Section: misc"; do
	dpkg-deb --field "$deb" | grep -qxF "$field" || fail "the package's control has no '$field'"
done
# Its files, their modes and owners: the keyring, and what Debian asks of
# every package.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$work/contents"
cat >"$work/expected" <<END
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/$name/
-rw-r--r-- root/root ./usr/share/doc/$name/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/$name/copyright
drwxr-xr-x root/root ./usr/share/keyrings/
-rw-r--r-- root/root ./$keyring
END
cmp -s "$work/expected" "$work/contents" || { diff "$work/expected" "$work/contents" >&2; fail "the package holds other files"; }

# The keyring: binary OpenPGP, the signing key alone, no secret part.
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./$keyring" >"$work/keyring.pgp"
[ "$(head -c 5 "$work/keyring.pgp")" != "-----" ] || fail "the keyring is armoured, not binary"
keys=$(gpg --batch --with-colons --show-keys "$work/keyring.pgp" 2>/dev/null |
	awk -F: '$1 == "pub" { want = 1; next } $1 == "fpr" && want { print $10; want = 0 }')
[ "$keys" = "$KELVARO_SIGNING_KEY" ] || fail "the keyring holds '$keys', not the signing key $KELVARO_SIGNING_KEY"
! gpg --batch --list-packets "$work/keyring.pgp" 2>/dev/null | grep -q 'secret' || fail "the keyring holds a secret key"
for suite in bookworm trixie; do
	gpgv --keyring "$work/keyring.pgp" "$repo/dists/$suite/InRelease" >/dev/null 2>"$work/gpgv.log" ||
		{ cat "$work/gpgv.log" >&2; fail "$suite: InRelease does not verify against the package's keyring"; }
	for arch in armhf arm64; do
		stanza=$(awk -v p="$name" '/^Package: / { on = ($2 == p) } on' "$repo/dists/$suite/main/binary-$arch/Packages")
		echo "$stanza" | grep -qx 'Architecture: all' || fail "$suite $arch: the Packages list no $name for all"
		echo "$stanza" | grep -qx "Filename: pool/main/k/$name/${name}_1_all.deb" ||
			fail "$suite $arch: the Packages do not list the pool's $name"
	done
done

# Made again, elsewhere: the same bytes.
gnupg=$work/gnupg
cp -R "$GNUPGHOME" "$gnupg"
rm -f "$gnupg"/S.* "$gnupg"/*.lock
GNUPGHOME=$gnupg
export GNUPGHOME
lower=$(echo "$KELVARO_SIGNING_KEY" | tr 'A-F' 'a-f')
again=$(cd / && umask 077 && sh "$script" "$work/made again" "$work/nothing published" "$lower") ||
	fail "scripts/keyring-package.sh failed"
cmp -s "$deb" "$again" || fail "made again under umask 077, elsewhere, the package has other bytes"
# Against the published pool, the same key keeps the published package.
kept=$(sh "$script" "$work/kept" "$repo" "$KELVARO_SIGNING_KEY")
[ "$kept" = "$deb" ] || fail "with the same key, it made $kept rather than keep the published package"
[ ! -d "$work/kept" ] || [ -z "$(ls "$work/kept")" ] || fail "with the same key, it made a package: $(ls "$work/kept")"
# A key added, or the key's new expiry date: version 2.
gpg --batch --passphrase '' --quick-generate-key "another <another@example.org>" ed25519 sign never >/dev/null 2>&1
other=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10 }' |
	grep -vx "$KELVARO_SIGNING_KEY" | sed -n 1p)
added=$(sh "$script" "$work/added" "$repo" "$KELVARO_SIGNING_KEY" "$other")
[ "$(basename "$added")" = "${name}_2_all.deb" ] || fail "with a key added, it made $added, not version 2"
[ "$(dpkg-deb --fsys-tarfile "$added" | tar -xOf - "./$keyring" | gpg --batch --with-colons --show-keys 2>/dev/null |
	grep -c '^pub:')" -eq 2 ] || fail "with a key added, version 2 does not hold both keys"
# The route's check, as the README gives it, up to its install: with two
# keys, either fingerprint passes, printing its line; another prints nothing
# and fails.
check=$(awk '/^ *```sh$/ { on = 1; next } on && /^ *```$/ { exit } on' "$source_dir/README.md" |
	grep -m 1 "FINGERPRINT" | sed 's/ && sudo .*//')
[ -n "$check" ] || fail "the README's route has no check of FINGERPRINT"
mkdir -p "$work/route"
cp "$added" "$work/route/$name.deb"
for key in "$KELVARO_SIGNING_KEY" "$other" "$(echo "$KELVARO_SIGNING_KEY" | tr '0-9A-F' '1-9A-F0')"; do
	status=0
	(cd "$work/route" && env -u GNUPGHOME HOME="$work/route" sh -c "$(echo "$check" | sed "s/FINGERPRINT/$key/g")") \
		>"$work/route/out" 2>/dev/null || status=$?
	case $key in
	"$KELVARO_SIGNING_KEY" | "$other") want="0 fpr:::::::::$key:" ;;
	*) want="1 " ;;
	esac
	[ "$status $(cat "$work/route/out")" = "$want" ] ||
		fail "the route's check for $key: '$status $(cat "$work/route/out")', not '$want'"
done
gpg --batch --passphrase '' --pinentry-mode loopback --quick-set-expire "$KELVARO_SIGNING_KEY" 2y 2>/dev/null
expiry=$(sh "$script" "$work/expiry" "$repo" "$KELVARO_SIGNING_KEY")
[ "$(basename "$expiry")" = "${name}_2_all.deb" ] || fail "with a new expiry date, it made $expiry, not version 2"
gpgconf --kill all 2>/dev/null || :

# lintian, bookworm's and trixie's: no tag at all.
lintian --pedantic -I -E "$deb" 2>&1 | grep -v '^running with root privileges' >"$work/lintian" || true
[ ! -s "$work/lintian" ] || { cat "$work/lintian" >&2; fail "bookworm's lintian has tags for the package"; }
status=0
sh "$source_dir/tests/lintian_trixie_check.sh" "$build" "$build/lintian-trixie" "$deb" || status=$?
case $status in
0) ;;
77) [ "${CI:-}" != true ] || fail "trixie's lintian could not be had (a skip is a failure under CI)" ;;
*) fail "trixie's lintian has tags for the package" ;;
esac

[ "$failed" -eq 0 ] || exit 1
echo "$name: the signing key, as Debian's keyrings are, the same bytes wherever it is made, lintian-clean"
