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

build=$(cd "$1" && pwd)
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
# The fingerprint repository.sh prints is the one a user reads from the file.
printed=$(sed -n 's/^signed with //p' "$build/repository.log")
shown=$(gpg --batch --with-colons --show-keys "$repo/kelvaro-archive-keyring.asc" | awk -F: '$1 == "fpr" { print $10; exit }')
[ -n "$printed" ] || fail "repository.sh printed no fingerprint"
[ "$printed" = "$shown" ] ||
	fail "repository.sh printed 'signed with $printed', but the published key is $shown"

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

# The suites hold the same packages, so one stanza serves both.
for arch in armhf arm64; do
	cmp -s "$repo/dists/bookworm/main/binary-$arch/Packages" "$repo/dists/trixie/main/binary-$arch/Packages" ||
		fail "bookworm and trixie hold other $arch packages"
done

expected="Types: deb
URIs: file://$repo
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/kelvaro-archive-keyring.pgp"
[ "$(cat "$repo/kelvaro.sources")" = "$expected" ] ||
	{ cat "$repo/kelvaro.sources" >&2; fail "kelvaro.sources is not the stanza for the repository and its key"; }

# apt itself, on this machine, with an apt state of its own (the host's is
# never touched): the published stanza, pointed at the published key, makes
# an update with no error nor warning; both packages are there for both
# architectures, and `apt-get source` fetches the source files of the pool.
# in_state apt-get|apt-cache ARG...: the tool on the private state in $apt,
# for both architectures, never the host's.
in_state() {
	tool=$1
	shift
	sandbox=
	# As root, apt would download as _apt, who cannot write here.
	[ "$(id -u)" -ne 0 ] || sandbox=-oAPT::Sandbox::User=root
	# shellcheck disable=SC2086 # one option or none
	"$tool" -o "Dir::State=$apt" -o "Dir::State::status=$apt/status" -o "Dir::Cache=$apt" \
		-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts" \
		-o "Dir::Etc::Preferences=$apt/preferences" -o "Dir::Etc::PreferencesParts=$apt/parts" \
		-o APT::Architecture=armhf -o APT::Architectures=armhf,arm64 -o Debug::NoLocking=1 $sandbox "$@"
}
apt=$work/apt
mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/parts" "$apt/source"
: >"$apt/status"
: >"$apt/sources.list"
# The keyring as the keyring package installs it.
dpkg-deb --fsys-tarfile "$repo/kelvaro-archive-keyring.deb" |
	tar -xOf - ./usr/share/keyrings/kelvaro-archive-keyring.pgp >"$work/keyring.pgp"
sed -e "s|^Signed-By: .*|Signed-By: $work/keyring.pgp|" \
	-e 's/^Types: deb$/Types: deb deb-src/' "$repo/kelvaro.sources" >"$apt/parts/kelvaro.sources"
in_state apt-get --error-on=any update >"$apt/update.log" 2>&1 ||
	{ cat "$apt/update.log" >&2; fail "apt-get update of the repository failed"; }
! grep -q '^[WE]:' "$apt/update.log" || { cat "$apt/update.log" >&2; fail "apt-get update warned"; }
for package in kelvaro:armhf kelvaro:arm64 wiringpi:armhf wiringpi:arm64; do
	in_state apt-cache show "$package" >/dev/null 2>&1 || fail "apt knows no $package in the repository"
done
# A board with the WiringPi project's own 3.14: apt upgrade takes this one.
{
	printf 'Package: libc6\nStatus: install ok installed\nArchitecture: armhf\nMulti-Arch: same\n'
	printf 'Version: 2.36-9+deb12u4\nMaintainer: a board\nDescription: a board\n\n'
	printf 'Package: libcrypt1\nStatus: install ok installed\nArchitecture: armhf\nMulti-Arch: same\n'
	printf 'Version: 1:4.4.33-2\nMaintainer: a board\nDescription: a board\n\n'
	# Every Debian system's (priority required); kelvaro depends on it.
	printf 'Package: passwd\nStatus: install ok installed\nArchitecture: armhf\n'
	printf 'Version: 1:4.13+dfsg1-1+b1\nMaintainer: a board\nDescription: a board\n\n'
} >"$work/board-status"
{
	cat "$work/board-status"
	printf 'Package: wiringpi\nStatus: install ok installed\nArchitecture: armhf\n'
	printf 'Version: 3.14\nMaintainer: a board\nDescription: a board\n\n'
} >"$apt/status"
plan=$(in_state apt-get -s upgrade 2>&1 || true)
echo "$plan" | grep -qx 'Inst wiringpi \[3.14\] (3.14-0kelvaro2 kelvaro:bookworm \[armhf\])' ||
	{ echo "$plan" >&2; fail "apt upgrade does not take wiringpi 3.14-0kelvaro2 over the WiringPi project's 3.14"; }
: >"$apt/status"
(cd "$apt/source" && in_state apt-get source --download-only wiringpi) >"$apt/source.log" 2>&1 ||
	{ cat "$apt/source.log" >&2; fail "apt-get source wiringpi failed"; }
for file in "$repo"/pool/main/w/wiringpi/*.dsc "$repo"/pool/main/w/wiringpi/*.tar.*; do
	cmp -s "$file" "$apt/source/$(basename "$file")" || fail "apt-get source did not fetch $(basename "$file")"
done

# Made again from the same packages and SOURCE_DATE_EPOCH, in another
# directory and with the packages in another order: the same Release files,
# byte for byte; another date gives another Date, and a Valid-Until when
# asked, which apt reads up to the end of 9999.
# shellcheck disable=SC1091 # written by repository_setup.sh
. "$build/repository.env"
# shellcheck disable=SC2086 # one word per file
set -- $KELVARO_REPOSITORY_PACKAGES
reversed=
for file in "$@"; do reversed="$file $reversed"; done
# again DIR EPOCH [FILE...]: scripts/repository.sh into DIR, quietly.
again() {
	dir=$1
	epoch=$2
	shift 2
	SOURCE_DATE_EPOCH=$epoch KELVARO_REPOSITORY_URL=http://127.0.0.1:8080/ \
		sh "$KELVARO_REPOSITORY_SCRIPT" "$work/$dir" "$@" >"$work/$dir.out" 2>"$work/$dir.err"
}
again one 1766700000 "$@" || { cat "$work/one.err" >&2; fail "scripts/repository.sh failed again"; }
# shellcheck disable=SC2086 # one word per file
again two 1766700000 $reversed || { cat "$work/two.err" >&2; fail "scripts/repository.sh failed again"; }
[ ! -s "$work/one.err" ] || { cat "$work/one.err" >&2; fail "scripts/repository.sh wrote to stderr with every input set"; }
again three 1766786400 "$@" || fail "scripts/repository.sh failed with another date"
KELVARO_VALID_UNTIL=253402300799 again four 1766700000 "$@" || fail "scripts/repository.sh failed with a Valid-Until"
for suite in bookworm trixie; do
	release=dists/$suite/Release
	cmp -s "$work/one/$release" "$work/two/$release" ||
		fail "$suite: the same packages and date gave two Release files"
	grep -qx 'Date: Thu, 25 Dec 2025 22:00:00 +0000' "$work/one/$release" ||
		fail "$suite: the Release is not dated by SOURCE_DATE_EPOCH"
	grep -qx 'Date: Fri, 26 Dec 2025 22:00:00 +0000' "$work/three/$release" ||
		fail "$suite: another SOURCE_DATE_EPOCH did not give another Date"
	[ "$(grep -v '^Date: ' "$work/one/$release")" = "$(grep -v '^Date: ' "$work/three/$release")" ] ||
		fail "$suite: another date changed more than the Date"
	grep -qx 'Valid-Until: Fri, 31 Dec 9999 23:59:59 +0000' "$work/four/$release" ||
		fail "$suite: KELVARO_VALID_UNTIL gave no Valid-Until"
	! grep -q '^Valid-Until' "$work/one/$release" || fail "$suite: a Valid-Until nobody asked for"
	gpgv --keyring "$work/keyring.gpg" "$work/one/dists/$suite/InRelease" 2>/dev/null ||
		fail "$suite: the InRelease made again does not verify"
done
# apt reads a Valid-Until at the end of 9999, the last a Release can say.
sed "s|^URIs: .*|URIs: file://$work/four|" "$apt/parts/kelvaro.sources" >"$apt/four.sources"
mv "$apt/four.sources" "$apt/parts/kelvaro.sources"
rm -rf "$apt/lists"
mkdir -p "$apt/lists/partial"
in_state apt-get --error-on=any update >"$apt/update.log" 2>&1 ||
	{ cat "$apt/update.log" >&2; fail "apt-get update of a repository valid until 9999 failed"; }
grep -qx 'URIs: http://127.0.0.1:8080' "$work/one/kelvaro.sources" ||
	fail "kelvaro.sources does not carry KELVARO_REPOSITORY_URL"
# The docs show the stanza as made, and the route the README gives.
docs=$(dirname "$KELVARO_REPOSITORY_SCRIPT")/../docs/repository.md
sed 's|^URIs: .*|URIs: https://HOST|; s/^/    /' "$work/one/kelvaro.sources" >"$work/stanza"
awk 'NR == FNR { want[++n] = $0; next } $0 == want[m + 1] { if (++m == n) found = 1; next } { m = ($0 == want[1]) }
	END { exit !found }' "$work/stanza" "$docs" || fail "docs/repository.md does not show kelvaro.sources as made"
# first_block PAGE: its first sh block, indented or not.
first_block() {
	# shellcheck disable=SC2016 # backticks of Markdown
	awk '/^ *```sh$/ { on = 1; next } on && /^ *```$/ { exit } on { sub(/^ */, ""); print }' "$1"
}
route=$(first_block "$docs")
[ "$(echo "$route" | sed -n 1p)" = "wget -O kelvaro-archive-keyring.deb https://HOST/kelvaro-archive-keyring.deb" ] ||
	fail "docs/repository.md's first sh block is not the route: $route"
# The README gives the same route.
readme=$(dirname "$docs")/../README.md
[ "$(first_block "$readme")" = "$route" ] || fail "the README's route is not docs/repository.md's: $route"
# No apt-key anywhere in the tree: only the docs' word that none is used.
# shellcheck disable=SC2016 # backticks of Markdown
(cd "$(dirname "$docs")/.." && grep -rn --exclude-dir=build --exclude-dir=.git -e 'apt-key' . |
	grep -v '^\./docs/repository\.md:[0-9]*:deb822 stanza that names the keyring, with no `apt-key` and' |
	grep -v '^\./tests/repository_check\.sh:') >"$work/apt-key" || true
[ ! -s "$work/apt-key" ] || fail "apt-key in the tree: $(cat "$work/apt-key")"
for package in apt-utils gnupg gpgv xz-utils dpkg-dev git; do
	grep '^publish_packages=' "$(dirname "$KELVARO_REPOSITORY_SCRIPT")/install-deps.sh" | grep -qw -- "$package" ||
		fail "scripts/install-deps.sh publish does not install $package"
done

# A rebuild published beside the first, made by scripts/repository.sh from a
# copy of the tree on another day: KELVARO_DEBIAN_REVISION gives the kelvaro
# packages another revision, wiringpi is built again to the same bytes (the
# packages take their source's date, not the Release's), the pool keeps
# both revisions, and apt upgrades to the new one.
mkdir -p "$work/rebuild"
(cd "$(dirname "$KELVARO_REPOSITORY_SCRIPT")/.." && find . -path ./build -prune -o -type f -print0 |
	xargs -0 tar -cf - --) | tar -xf - -C "$work/rebuild"
(cd "$work/rebuild" && KELVARO_DEBIAN_REVISION=2 SOURCE_DATE_EPOCH=1766786400 \
	KELVARO_REPOSITORY_URL=http://127.0.0.1:8080 sh scripts/repository.sh "$work/one") \
	>"$work/rebuild.out" 2>"$work/rebuild.err" ||
	{ cat "$work/rebuild.err" >&2; fail "the rebuild, published by scripts/repository.sh, failed"; }
[ "$(cd "$work/one/pool/main/k/kelvaro" && ls)" = "kelvaro_0.0.1-1_arm64.deb
kelvaro_0.0.1-1_armhf.deb
kelvaro_0.0.1-2_arm64.deb
kelvaro_0.0.1-2_armhf.deb" ] || fail "the pool does not hold both revisions: $(ls "$work/one/pool/main/k/kelvaro")"
[ "$(xz -dc "$work/one/dists/trixie/main/binary-arm64/Packages.xz" | sed -n '/^Package: kelvaro$/,/^$/s/^Version: //p' | tr '\n' ' ')" = "0.0.1-1 0.0.1-2 " ] ||
	fail "the rebuild's Packages do not list kelvaro 0.0.1-1 and 0.0.1-2"
sed -i "s|^URIs: .*|URIs: file://$work/one|" "$apt/parts/kelvaro.sources"
rm -rf "$apt/lists"
mkdir -p "$apt/lists/partial"
{
	cat "$work/board-status"
	printf 'Package: wiringpi\nStatus: install ok installed\nArchitecture: armhf\n'
	printf 'Version: 3.14-0kelvaro2\nMaintainer: a board\nDescription: a board\n\n'
	# The first revision as installed, with its relations: a Recommends new
	# to apt would keep the upgrade back.
	first=$work/one/pool/main/k/kelvaro/kelvaro_0.0.1-1_armhf.deb
	printf 'Package: kelvaro\nStatus: install ok installed\nArchitecture: armhf\n'
	printf 'Depends: %s\nRecommends: %s\n' "$(dpkg-deb -f "$first" Depends)" "$(dpkg-deb -f "$first" Recommends)"
	printf 'Version: 0.0.1-1\nMaintainer: a board\nDescription: a board\n\n'
} >"$apt/status"
in_state apt-get --error-on=any update >"$apt/update.log" 2>&1 ||
	{ cat "$apt/update.log" >&2; fail "apt-get update of the republished repository failed"; }
plan=$(in_state apt-get -s upgrade 2>&1 || true)
echo "$plan" | grep -qx 'Inst kelvaro \[0.0.1-1\] (0.0.1-2 kelvaro:bookworm \[armhf\])' ||
	{ echo "$plan" >&2; fail "apt upgrade does not take the republished kelvaro 0.0.1-2"; }
# shellcheck disable=SC2086 # one word per file
set -- $KELVARO_REPOSITORY_PACKAGES

# What it refuses, each with its reason and nothing made.
# refused STATUS MESSAGE: it exited 1, saying MESSAGE.
refused() {
	[ "$1" -eq 1 ] && grep -qF "$2" "$work/refused.err"
}
keyring=${GNUPGHOME:?}
# The same package, packed again with another compressor: other bytes.
dpkg-deb -R "$repo/pool/main/k/kelvaro/kelvaro_0.0.1-1_armhf.deb" "$work/repacked"
dpkg-deb --root-owner-group -Zgzip -b "$work/repacked" "$work/kelvaro_0.0.1-1_armhf.deb" >/dev/null
while IFS='|' read -r what url gnupghome files message; do
	rm -rf "$work/refused"
	status=0
	# shellcheck disable=SC2086 # one word per file
	env GNUPGHOME="$gnupghome" KELVARO_REPOSITORY_URL="$url" SOURCE_DATE_EPOCH=1766700000 \
		sh "$KELVARO_REPOSITORY_SCRIPT" "$work/refused" $files >/dev/null 2>"$work/refused.err" || status=$?
	refused "$status" "$message" ||
		{ cat "$work/refused.err" >&2; fail "$what: exit $status, not 1 with '$message'"; }
	[ ! -d "$work/refused/dists" ] || fail "$what: a repository was made"
done <<END
no GNUPGHOME|http://h/||$*|GNUPGHOME is not set
a URL of another scheme|ftp://h/|$keyring|$*|must be an https://, http:// or file:/// URL
a URL with a space|http://h/ x|$keyring|$*|holds a character a URL may not
an option for a URL|-http://h/|$keyring|$*|must be an https://, http:// or file:/// URL
a keyring package given|http://h/|$keyring|$* $repo/kelvaro-archive-keyring.deb|the keyring package is made from the signing keys
END
# A newline would add a field of its own to kelvaro.sources.
status=0
env KELVARO_REPOSITORY_URL="http://h/
Trusted: yes" SOURCE_DATE_EPOCH=1766700000 sh "$KELVARO_REPOSITORY_SCRIPT" "$work/refused" "$@" \
	>/dev/null 2>"$work/refused.err" || status=$?
refused "$status" 'holds a character a URL may not' ||
	fail "a URL with a newline: exit $status, not refused"
# A published file never changes under its name.
status=0
SOURCE_DATE_EPOCH=1766786400 sh "$KELVARO_REPOSITORY_SCRIPT" "$work/one" "$work/kelvaro_0.0.1-1_armhf.deb" \
	"$@" >/dev/null 2>"$work/refused.err" || status=$?
refused "$status" 'is published already with other bytes' ||
	{ cat "$work/refused.err" >&2; fail "a changed package under a published name: exit $status, not refused"; }
cmp -s "$work/one/pool/main/k/kelvaro/kelvaro_0.0.1-1_armhf.deb" "$repo/pool/main/k/kelvaro/kelvaro_0.0.1-1_armhf.deb" ||
	fail "the published package was replaced"
# With no URL, the .sources points at the directory itself, and it says so.
status=0
env -u KELVARO_REPOSITORY_URL SOURCE_DATE_EPOCH=1766700000 sh "$KELVARO_REPOSITORY_SCRIPT" "$work/local" "$@" \
	>/dev/null 2>"$work/local.err" || status=$?
[ "$status" -eq 0 ] || { cat "$work/local.err" >&2; fail "with no KELVARO_REPOSITORY_URL: exit $status"; }
grep -qx "URIs: file://$work/local" "$work/local/kelvaro.sources" ||
	fail "with no KELVARO_REPOSITORY_URL, kelvaro.sources does not point at the directory"
grep -qF "KELVARO_REPOSITORY_URL is not set: kelvaro.sources points at file://$work/local," "$work/local.err" ||
	fail "with no KELVARO_REPOSITORY_URL, no warning"

# A key's rotation: signed by the old key and a new one, and both published,
# it verifies against either alone, so a board with the old keyring file
# takes it, as does one with the new.
rotation=$work/rotation
cp -R "$keyring" "$rotation"
rm -f "$rotation"/S.* "$rotation"/*.lock
GNUPGHOME=$rotation gpg --batch --passphrase '' --quick-generate-key \
	"kelvaro test archive, new <test@example.org>" ed25519 sign never >/dev/null 2>&1
new=$(GNUPGHOME=$rotation gpg --batch --with-colons --list-secret-keys |
	awk -F: '$1 == "fpr" { print $10 }' | grep -vx "$KELVARO_SIGNING_KEY" | sed -n 1p)
status=0
GNUPGHOME=$rotation KELVARO_SIGNING_KEY="$KELVARO_SIGNING_KEY $new" SOURCE_DATE_EPOCH=1766700000 \
	sh "$KELVARO_REPOSITORY_SCRIPT" "$work/rotated" "$@" >/dev/null 2>"$work/rotated.err" || status=$?
[ "$status" -eq 0 ] || { cat "$work/rotated.err" >&2; fail "signing with two keys: exit $status"; }
published=$(gpg --batch --with-colons --show-keys "$work/rotated/kelvaro-archive-keyring.asc" |
	awk -F: '$1 == "fpr" { print $10 }' | LC_ALL=C sort | tr '\n' ' ')
[ "$published" = "$(printf '%s\n' "$KELVARO_SIGNING_KEY" "$new" | LC_ALL=C sort | tr '\n' ' ')" ] ||
	fail "signed with two keys, the published keys are: $published"
GNUPGHOME=$rotation gpg --batch --armor --export "$new" | gpg --batch --dearmor >"$work/new.gpg"
# The keyring package holds both keys too.
in_package=$(dpkg-deb --fsys-tarfile "$work/rotated/kelvaro-archive-keyring.deb" |
	tar -xOf - ./usr/share/keyrings/kelvaro-archive-keyring.pgp | gpg --batch --with-colons --show-keys |
	awk -F: '$1 == "pub" { want = 1; next } $1 == "fpr" && want { print $10; want = 0 }' | LC_ALL=C sort | tr '\n' ' ')
[ "$in_package" = "$published" ] || fail "signed with two keys, the keyring package holds: $in_package"
# good KEYRING FILE...: as apt reads gpgv, one good signature by a key of
# KEYRING, and no bad one (a signature by a key it lacks is passed over).
good() {
	against=$1
	shift
	gpgv --status-fd 1 --keyring "$against" "$@" 2>/dev/null >"$work/status" || true
	grep -q '^\[GNUPG:\] VALIDSIG ' "$work/status" && ! grep -q '^\[GNUPG:\] BADSIG ' "$work/status"
}
for suite in bookworm trixie; do
	for ring in keyring new; do
		good "$work/$ring.gpg" "$work/rotated/dists/$suite/InRelease" ||
			fail "$suite: signed with two keys, the InRelease does not verify with the $ring key alone"
		good "$work/$ring.gpg" "$work/rotated/dists/$suite/Release.gpg" "$work/rotated/dists/$suite/Release" ||
			fail "$suite: signed with two keys, Release.gpg does not verify with the $ring key alone"
	done
	[ "$(gpgv --status-fd 1 --keyring "$work/keyring.gpg" --keyring "$work/new.gpg" \
		"$work/rotated/dists/$suite/InRelease" 2>/dev/null | grep -c '^\[GNUPG:\] VALIDSIG ')" -eq 2 ] ||
		fail "$suite: the InRelease does not carry both keys' signatures"
done
GNUPGHOME=$rotation gpgconf --kill all 2>/dev/null || true

[ "$failed" -eq 0 ] || exit 1
echo "both suites signed, verified with gpgv against kelvaro-archive-keyring.asc;"
echo "the same Release files from the same packages and SOURCE_DATE_EPOCH"
