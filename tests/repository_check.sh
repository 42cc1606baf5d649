#!/bin/sh
# SPDX-License-Identifier: ISC
# The repository the fixture made (repository_setup.sh), as apt would read it:
# each suite's InRelease and Release.gpg verify with gpgv against the
# published kelvaro-archive-keyring.asc alone, and not once a byte of them
# changes; every index the Release lists has its size and SHA256, and a
# by-hash copy; each suite's Packages, reached through the signed hashes,
# list kelvaro and wiringpi for armhf and arm64, and its Sources the
# wiringpi source, whose files are in the pool; kelvaro.sources is the deb822
# stanza that names the key.
# usage: repository_check.sh BUILD_DIR
set -eu

build=$1
repo=$build/repository
work=$build/repository-check
rm -rf "$work"
mkdir -p "$work"
failed=0
fail() {
	echo "FAILED: $1" >&2
	failed=1
}

gpg --batch --dearmor <"$repo/kelvaro-archive-keyring.asc" >"$work/keyring.gpg"
keys=$(gpg --batch --with-colons --show-keys "$repo/kelvaro-archive-keyring.asc" | grep -c '^pub:')
[ "$keys" -eq 1 ] || fail "kelvaro-archive-keyring.asc holds $keys keys, not one"
! grep -q 'PRIVATE KEY' "$repo/kelvaro-archive-keyring.asc" || fail "the published key file holds a private key"

# sha256 FILE: its checksum.
sha256() { sha256sum "$1" | cut -d' ' -f1; }

for suite in bookworm trixie; do
	dists=$repo/dists/$suite
	gpgv --keyring "$work/keyring.gpg" "$dists/InRelease" >/dev/null 2>"$work/gpgv.log" ||
		{ cat "$work/gpgv.log" >&2; fail "$suite: InRelease does not verify against the published key"; }
	gpgv --keyring "$work/keyring.gpg" "$dists/Release.gpg" "$dists/Release" >/dev/null 2>"$work/gpgv.log" ||
		{ cat "$work/gpgv.log" >&2; fail "$suite: Release.gpg does not verify against the published key"; }
	# The signed text is the Release file, and a changed one does not verify.
	gpgv --keyring "$work/keyring.gpg" --output "$work/signed" "$dists/InRelease" 2>/dev/null
	cmp -s "$work/signed" "$dists/Release" || fail "$suite: InRelease does not sign the Release file"
	sed 's/^Suite: .*/Suite: stable/' "$dists/InRelease" >"$work/changed"
	! gpgv --keyring "$work/keyring.gpg" "$work/changed" 2>/dev/null ||
		fail "$suite: an InRelease with another Suite still verifies"
	for field in "Suite: $suite" "Codename: $suite" "Architectures: armhf arm64" \
		"Components: main" "Acquire-By-Hash: yes"; do
		grep -qxF "$field" "$work/signed" || fail "$suite: the Release has no '$field'"
	done
	grep -q '^Date: ' "$work/signed" || fail "$suite: the Release has no Date"

	# Every index of the SHA256 list, checked, and its by-hash copy.
	awk '/^SHA256:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $1, $2, $3 }' "$work/signed" >"$work/sha256"
	[ -s "$work/sha256" ] || fail "$suite: the Release lists no SHA256 checksums"
	while read -r sum size name; do
		file=$dists/$name
		[ -f "$file" ] || { fail "$suite: $name is listed but missing"; continue; }
		[ "$(stat -c %s "$file")" = "$size" ] || fail "$suite: $name is not of its listed size"
		[ "$(sha256 "$file")" = "$sum" ] || fail "$suite: $name does not match its listed SHA256"
		copy=$(dirname "$file")/by-hash/SHA256/$sum
		cmp -s "$file" "$copy" || fail "$suite: $name has no by-hash copy"
	done <"$work/sha256"

	for arch in armhf arm64; do
		name=main/binary-$arch/Packages.xz
		grep -q " $name\$" "$work/sha256" || { fail "$suite: no $name in the Release"; continue; }
		xz -dc "$dists/$name" >"$work/Packages"
		for package in kelvaro wiringpi; do
			stanza=$(awk -v p="$package" '/^Package: / { on = ($2 == p) } on' "$work/Packages")
			[ -n "$stanza" ] || { fail "$suite $arch: no $package"; continue; }
			echo "$stanza" | grep -qx "Architecture: $arch" || fail "$suite $arch: $package is not for $arch"
			deb=$(echo "$stanza" | sed -n 's/^Filename: //p')
			sum=$(echo "$stanza" | sed -n 's/^SHA256: //p')
			[ -f "$repo/$deb" ] || { fail "$suite $arch: $deb is not in the pool"; continue; }
			[ "$(sha256 "$repo/$deb")" = "$sum" ] || fail "$suite $arch: $deb does not match its SHA256"
			echo "$suite $arch: $package $(echo "$stanza" | sed -n 's/^Version: //p')"
		done
	done
	name=main/source/Sources.xz
	grep -q " $name\$" "$work/sha256" || fail "$suite: no $name in the Release"
	xz -dc "$dists/$name" >"$work/Sources"
	directory=$(awk '/^Package: wiringpi$/ { on = 1 } on && /^Directory: / { print $2; exit }' "$work/Sources")
	[ -n "$directory" ] || fail "$suite: the Sources list no wiringpi"
	awk '/^Package: wiringpi$/ { on = 1 } on && /^Checksums-Sha256:/ { list = 1; next }
		list && /^ / { print $1, $3; next } list { exit }' "$work/Sources" >"$work/source-files"
	grep -q '\.orig\.tar\.' "$work/source-files" || fail "$suite: the wiringpi source has no orig tarball"
	while read -r sum name; do
		[ "$(sha256 "$repo/$directory/$name" 2>/dev/null)" = "$sum" ] ||
			fail "$suite: the source's $name is not in the pool as listed"
	done <"$work/source-files"
done

expected="Types: deb
URIs: file://$repo
Suites: bookworm
Components: main
Signed-By: /etc/apt/keyrings/kelvaro-archive-keyring.asc"
[ "$(cat "$repo/kelvaro.sources")" = "$expected" ] ||
	{ cat "$repo/kelvaro.sources" >&2; fail "kelvaro.sources is not the stanza for the repository and its key"; }

[ "$failed" -eq 0 ] || exit 1
echo "both suites signed, verified with gpgv against kelvaro-archive-keyring.asc"
