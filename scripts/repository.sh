#!/bin/sh
# SPDX-License-Identifier: ISC
# Makes a signed apt repository in OUT_DIR: suites bookworm and trixie,
# architectures armhf and arm64, component main, of the kelvaro packages, the
# project's wiringpi packages (binaries, and the source they were built
# from) and kelvaro-archive-keyring, the signing keys as a package
# (scripts/keyring-package.sh). The packages are the DEB and source files
# given, or else built here: kelvaro by scripts/package.sh, wiringpi by
# scripts/wiringpi-package.sh; the keyring is always made from the keys.
# Files already in OUT_DIR's pool stay and are listed, so that a later run
# with newer packages publishes an upgrade; a file of the same name with
# other bytes is refused. Beside dists/ and pool/: the public keys,
# kelvaro-archive-keyring.asc, the keyring package as
# kelvaro-archive-keyring.deb, for a board's first install, and
# kelvaro.sources for /etc/apt/sources.list.d, whose Signed-By names the
# keyring the package installs.
# Environment:
#   GNUPGHOME               the keyring that signs (required)
#   KELVARO_SIGNING_KEY     the fingerprints of the keys that sign, when it
#                           holds several; each signs, all are published,
#                           and the keyring package holds them all
#   KELVARO_REPOSITORY_URL  where the repository is published, for
#                           kelvaro.sources (https://, http:// or file://);
#                           unset, it is file://OUT_DIR, with a warning
#   SOURCE_DATE_EPOCH       the Release files' Date (default: now); the same
#                           packages and date give the same Release files.
#                           The packages built here take their source's date.
#   KELVARO_VALID_UNTIL     a Valid-Until, in seconds since the epoch (none
#                           by default)
#   WIRINGPI_GIT, WIRINGPI_CACHE  for scripts/wiringpi-package.sh
# usage: repository.sh OUT_DIR [PACKAGE_FILE...]
set -eu

usage() {
	echo "usage: repository.sh OUT_DIR [PACKAGE_FILE...]" >&2
	exit 2
}
die() {
	echo "repository.sh: $1" >&2
	exit 1
}
[ $# -ge 1 ] || usage
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
shift
suites="bookworm trixie"
architectures="armhf arm64"
for tool in apt-ftparchive gpg dpkg-deb; do
	command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed (scripts/install-deps.sh test)"
done

# The key, before anything is built.
[ -n "${GNUPGHOME:-}" ] || die "GNUPGHOME is not set: name the keyring whose key signs the repository"
[ -d "$GNUPGHOME" ] || die "GNUPGHOME $GNUPGHOME is not a directory"
export GNUPGHOME
if [ -n "${KELVARO_SIGNING_KEY:-}" ]; then
	keys=$KELVARO_SIGNING_KEY
else
	keys=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '
		$1 == "sec" { want = 1; next }
		$1 == "fpr" && want { print $10; want = 0 }')
	[ -n "$keys" ] || die "no secret key in $GNUPGHOME"
	[ "$(echo "$keys" | wc -l)" -eq 1 ] ||
		die "$GNUPGHOME holds several secret keys: name the ones that sign in KELVARO_SIGNING_KEY"
fi
for key in $keys; do
	case $key in
	*[!0-9A-Fa-f]* | "") die "KELVARO_SIGNING_KEY: '$key' is not a fingerprint" ;;
	esac
	[ "${#key}" -ge 40 ] || die "KELVARO_SIGNING_KEY: '$key' is not a whole fingerprint"
	gpg --batch --list-secret-keys "$key" >/dev/null 2>&1 || die "no secret key $key in $GNUPGHOME"
done

# The URL goes into a deb822 file: one field, no way to add another.
url=${KELVARO_REPOSITORY_URL:-}
if [ -z "$url" ]; then
	url=file://$out
	echo "repository.sh: KELVARO_REPOSITORY_URL is not set: kelvaro.sources points at $url," >&2
	echo "  which serves this machine only; set it to the published URL before publishing" >&2
fi
case $url in
https://?* | http://?* | file:///*) ;;
*) die "KELVARO_REPOSITORY_URL must be an https://, http:// or file:/// URL, not '$url'" ;;
esac
case $url in
*[!A-Za-z0-9._~:/?#@!\$\&\'\(\)*+,\;=%-]*) die "KELVARO_REPOSITORY_URL holds a character a URL may not: '$url'" ;;
esac
url=${url%/}

if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
	epoch=$SOURCE_DATE_EPOCH
else
	epoch=$(date +%s)
fi
case $epoch in *[!0-9]* | "") die "SOURCE_DATE_EPOCH must be seconds since the epoch, not '$epoch'" ;; esac
valid=${KELVARO_VALID_UNTIL:-}
case $valid in *[!0-9]*) die "KELVARO_VALID_UNTIL must be seconds since the epoch, not '$valid'" ;; esac

# The packages: those given, and whichever of kelvaro and wiringpi is not.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=
kelvaro=0
wiringpi=0
for file in "$@"; do
	[ -f "$file" ] || die "no such file: $file"
	case $(basename "$file") in
	kelvaro_*.deb) kelvaro=1 ;;
	wiringpi_*.deb) wiringpi=1 ;;
	kelvaro-archive-keyring*) die "$file: the keyring package is made from the signing keys, not given" ;;
	*.deb | *.dsc | *.tar.*) ;;
	*) die "not a package or source file: $file" ;;
	esac
	files="$files $(cd "$(dirname "$file")" && pwd)/$(basename "$file")"
done
if [ "$kelvaro" -eq 0 ]; then
	# The packages take their own source's date, not the Release files'.
	env -u SOURCE_DATE_EPOCH "$root/scripts/package.sh" >"$work/kelvaro" || die "scripts/package.sh failed"
	while read -r deb; do files="$files $root/$deb"; done <"$work/kelvaro"
fi
if [ "$wiringpi" -eq 0 ]; then
	status=0
	env -u SOURCE_DATE_EPOCH "$root/scripts/wiringpi-package.sh" "$work/wiringpi" >"$work/wiringpi.list" || status=$?
	[ "$status" -eq 0 ] || exit "$status"
	while read -r file; do files="$files $file"; done <"$work/wiringpi.list"
fi
# The keys as a package, kept as published while they are the same.
# shellcheck disable=SC2086 # one word per key
keyring=$("$root/scripts/keyring-package.sh" "$work/keyring" "$out" $keys) ||
	die "scripts/keyring-package.sh failed"
files="$files $keyring"

# The pool: a published file never changes under its name. Every file is
# checked before any is copied.
for file in $files; do
	name=$(basename "$file")
	case $name in
	*.deb) package=$(dpkg-deb --field "$file" Package) ;;
	*) package=${name%%_*} ;;
	esac
	case $package in
	lib?*) dir=pool/main/$(echo "$package" | cut -c1-4)/$package ;;
	*) dir=pool/main/$(echo "$package" | cut -c1)/$package ;;
	esac
	if [ -f "$out/$dir/$name" ] && ! cmp -s "$file" "$out/$dir/$name"; then
		die "$dir/$name is published already with other bytes: give it another version"
	fi
	echo "$file $dir/$name"
done >"$work/pool"
while read -r file name; do
	[ ! -f "$out/$name" ] || continue
	mkdir -p "$(dirname "$out/$name")"
	cp "$file" "$out/$name.new"
	chmod 0644 "$out/$name.new"
	mv "$out/$name.new" "$out/$name"
done <"$work/pool"

# The indexes, one stanza per file in name order, so that the same pool
# gives the same bytes whatever order the file system lists it in.
cd "$out"
find pool -name '*.deb' | LC_ALL=C sort >"$work/debs"
find pool -name '*.dsc' | LC_ALL=C sort >"$work/dscs"
dists=$out/dists
for suite in $suites; do
	for arch in $architectures; do
		dir=$dists/$suite/main/binary-$arch
		mkdir -p "$dir"
		while read -r deb; do
			apt-ftparchive --arch "$arch" packages "$deb" 2>>"$work/ftparchive.log"
		done <"$work/debs" >"$dir/Packages"
		grep -q '^Package: kelvaro$' "$dir/Packages" || die "no kelvaro package for $arch"
		grep -q '^Package: wiringpi$' "$dir/Packages" || die "no wiringpi package for $arch"
	done
	dir=$dists/$suite/main/source
	mkdir -p "$dir"
	while read -r dsc; do
		apt-ftparchive sources "$dsc" 2>>"$work/ftparchive.log"
	done <"$work/dscs" >"$dir/Sources"
	find "$dists/$suite" -type f \( -name Packages -o -name Sources \) | while read -r index; do
		gzip -9nc "$index" >"$index.gz"
		xz -9c "$index" >"$index.xz"
	done
done

# The Release files, dated by the epoch. The by-hash copies of earlier runs
# stay, so that a client that read the last InRelease still finds them.
date=$(LC_ALL=C date -u -d "@$epoch" '+%a, %d %b %Y %H:%M:%S +0000')
for suite in $suites; do
	rm -f "dists/$suite/Release" "dists/$suite/InRelease" "dists/$suite/Release.gpg"
	apt-ftparchive -o APT::FTPArchive::DoByHash=true \
		-o APT::FTPArchive::Release::Origin=kelvaro \
		-o APT::FTPArchive::Release::Label=kelvaro \
		-o "APT::FTPArchive::Release::Suite=$suite" \
		-o "APT::FTPArchive::Release::Codename=$suite" \
		-o "APT::FTPArchive::Release::Architectures=$architectures" \
		-o APT::FTPArchive::Release::Components=main \
		-o "APT::FTPArchive::Release::Description=kelvaro turnstile tools and wiringpi for Debian $suite" \
		release "dists/$suite" >"$work/Release"
	# apt-ftparchive dates it now: the epoch's date instead.
	awk -v date="$date" -v valid="$valid" '
		/^Date: / {
			print "Date: " date
			if (valid != "") {
				cmd = "LC_ALL=C date -u -d @" valid " \"+%a, %d %b %Y %H:%M:%S +0000\""
				cmd | getline until
				close(cmd)
				print "Valid-Until: " until
			}
			next
		}
		/^Valid-Until: / { next }
		{ print }' "$work/Release" >"dists/$suite/Release"
	grep -q '^Acquire-By-Hash: yes$' "dists/$suite/Release" || die "apt-ftparchive made no by-hash indexes"
	set --
	for key in $keys; do set -- "$@" --local-user "$key"; done
	gpg --batch --yes --digest-algo SHA512 "$@" --clearsign \
		-o "dists/$suite/InRelease" "dists/$suite/Release" 2>"$work/gpg.log" ||
		{ cat "$work/gpg.log" >&2; die "gpg could not sign $suite's InRelease"; }
	gpg --batch --yes --digest-algo SHA512 "$@" --armor --detach-sign \
		-o "dists/$suite/Release.gpg" "dists/$suite/Release" 2>"$work/gpg.log" ||
		{ cat "$work/gpg.log" >&2; die "gpg could not sign $suite's Release"; }
done

# shellcheck disable=SC2086 # one word per key
gpg --batch --armor --export $keys >kelvaro-archive-keyring.asc
cat >kelvaro.sources <<END
Types: deb
URIs: $url
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/kelvaro-archive-keyring.pgp
END
cp "$out/pool/main/k/kelvaro-archive-keyring/$(basename "$keyring")" kelvaro-archive-keyring.deb.new
mv kelvaro-archive-keyring.deb.new kelvaro-archive-keyring.deb
chmod 0644 kelvaro-archive-keyring.asc kelvaro-archive-keyring.deb kelvaro.sources
for key in $keys; do echo "signed with $key"; done
echo "kelvaro.sources: $url"
