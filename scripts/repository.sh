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
#
# A run is whole or not at all. Every input, date, the URL and a trial
# signature by each key are checked before OUT_DIR changes; the new indexes
# and Release files are made and signed in OUT_DIR/.repository-staging and
# verified there with gpgv against the keys the keyring package installs;
# then the new pool files, the key files and the stanza, the by-hash copies
# and indexes, Release and Release.gpg, and InRelease last are moved in,
# each by a rename. A run stopped at any point leaves the last InRelease and
# every file it names. One run at a time: a second waits for the first
# (flock on OUT_DIR). Files are made 0644 and directories 0755, whatever the
# umask.
# Environment:
#   GNUPGHOME               the keyring that signs (required)
#   KELVARO_SIGNING_KEY     the fingerprints of the keys that sign, when it
#                           holds several; each signs, all are published,
#                           and the keyring package holds them all
#   KELVARO_REPOSITORY_URL  where the repository is published, for
#                           kelvaro.sources (https://, http:// or file:///,
#                           no user or password); unset, it is
#                           file://OUT_DIR, with a warning
#   SOURCE_DATE_EPOCH       the Release files' Date (default: now), never
#                           older than the published one; the same packages
#                           and date give the same Release files. The
#                           packages built here take their source's date.
#   KELVARO_VALID_UNTIL     a Valid-Until, in seconds since the epoch, after
#                           the Date and now (none by default)
#   WIRINGPI_GIT, WIRINGPI_CACHE  for scripts/wiringpi-package.sh
# Exits 0 when published; 1, saying why in one line, when refused or failed;
# 69 when the wiringPi source or Debian's archive cannot be reached. Only a
# run that exits 0 changed OUT_DIR.
# usage: repository.sh OUT_DIR [PACKAGE_FILE...]
set -eu
# The caller's umask never reaches what is published.
umask 022

usage() {
	echo "usage: repository.sh OUT_DIR [PACKAGE_FILE...]" >&2
	exit 2
}
die() {
	echo "repository.sh: $1" >&2
	exit 1
}
[ $# -ge 1 ] || usage
[ -n "$1" ] || usage
root=$(cd "$(dirname "$0")/.." && pwd)

# absolute PATH: PATH from /, made of its deepest existing directory and the
# rest, so that nothing need be created to name it.
absolute() {
	rest=
	dir=$1
	case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
	dir=${dir%/}
	until [ -d "$dir/" ]; do
		rest=/${dir##*/}$rest
		dir=${dir%/*}
	done
	dir=$(cd "$dir/" && pwd)
	echo "${dir%/}$rest"
}
out=$(absolute "$1")
shift
suites="bookworm trixie"
architectures="armhf arm64"
for tool in apt-ftparchive gpg gpgv dpkg-deb flock gzip xz; do
	command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed (scripts/install-deps.sh publish)"
done
case $out in
*"
"*) die "OUT_DIR holds a newline" ;;
esac
[ ! -e "$out" ] || [ -d "$out" ] || die "$out is not a directory"

# The URL goes into a deb822 file: one field, no way to add another, and
# nothing a publisher would not show every board.
url=${KELVARO_REPOSITORY_URL:-}
if [ -z "$url" ]; then
	case $out in
	*[!A-Za-z0-9._~/+,=-]*)
		die "OUT_DIR $out has a character a file:// URL may not hold: set KELVARO_REPOSITORY_URL"
		;;
	esac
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
case $url in
http*)
	authority=${url#*://}
	authority=${authority%%[/?#]*}
	case $authority in
	*@*) die "KELVARO_REPOSITORY_URL holds a user or password, which kelvaro.sources would publish: give the URL without it" ;;
	esac
	host=${authority%:*}
	case $authority in *:*[!0-9]* | *\]) host=$authority ;; esac
	[ -n "$host" ] || die "KELVARO_REPOSITORY_URL names no host: '$url'"
	;;
esac
url=${url%/}

# seconds NAME VALUE: VALUE is decimal seconds since the epoch, up to the end
# of 9999, the last year a Release's four-digit date can hold.
latest=253402300799
seconds() {
	case $2 in
	"" | *[!0-9]* | 0?*) die "$1 must be decimal seconds since the epoch, not '$2'" ;;
	esac
	{ [ "${#2}" -le 12 ] && [ "$2" -le "$latest" ]; } ||
		die "$1 $2 lies after 9999-12-31, beyond what a Release's date can say"
}
# rfc2822 SECONDS: the date as a Release file gives it.
rfc2822() {
	LC_ALL=C date -u -d "@$1" '+%a, %d %b %Y %H:%M:%S +0000'
}
now=$(date +%s)
epoch=${SOURCE_DATE_EPOCH:-$now}
seconds SOURCE_DATE_EPOCH "$epoch"
valid=${KELVARO_VALID_UNTIL:-}
if [ -n "$valid" ]; then
	seconds KELVARO_VALID_UNTIL "$valid"
	[ "$valid" -gt "$epoch" ] ||
		die "KELVARO_VALID_UNTIL ($(rfc2822 "$valid")) is not after the Date ($(rfc2822 "$epoch"))"
	[ "$valid" -gt "$now" ] ||
		die "KELVARO_VALID_UNTIL ($(rfc2822 "$valid")) is not in the future: apt would refuse the repository at once"
fi
date=$(rfc2822 "$epoch")

# published: the newest Date of OUT_DIR's Release files, in seconds (none:
# nothing published yet).
published() {
	for suite in $suites; do
		for file in Release InRelease; do
			[ -f "$out/dists/$suite/$file" ] || continue
			line=$(sed -n 's/^Date: //p' "$out/dists/$suite/$file" | sed -n 1p)
			LC_ALL=C date -u -d "$line" +%s 2>/dev/null || echo "unreadable dists/$suite/$file"
		done
	done | sort -n | tail -n 1
}
# not_older: refuses a Date older than the published one, which every board
# that saw that one would ignore.
not_older() {
	last=$(published)
	case $last in unreadable*) die "the Date of ${last#unreadable } cannot be read" ;; esac
	[ -z "$last" ] || [ "$epoch" -ge "$last" ] ||
		die "the Date $date is older than the published $(rfc2822 "$last"), which boards that read it would keep: give a later SOURCE_DATE_EPOCH"
}
not_older

# The key: each one named must sign now, with what this run has (an agent,
# a terminal, a passphrase), and what it signs must verify against the key
# file that will be published.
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
	case $(gpg --batch --with-colons --list-keys "$key" 2>/dev/null | awk -F: '$1 == "pub" { print $2; exit }') in
	e) die "the key $key has expired: extend it (gpg --quick-set-expire) or sign with another" ;;
	r) die "the key $key is revoked: sign with another" ;;
	esac
done

work=$(mktemp -d)
staging=
created=0
moving=0
cleanup() {
	rm -rf "$work"
	[ -z "$staging" ] || rm -rf "$staging"
	# A directory this run made and filled with nothing goes again.
	[ "$created" -eq 0 ] || [ "$moving" -eq 1 ] || rmdir "$out" 2>/dev/null || :
}
trap cleanup EXIT
# A stopped run cleans up, then ends by its signal, as its sender expects.
for signal in HUP INT TERM; do
	# shellcheck disable=SC2064 # the signal's name, now
	trap "cleanup; trap - EXIT $signal; kill -s $signal \$\$" "$signal"
done

# sign FILE OUTPUT ARG...: gpg signs FILE into OUTPUT with every key; fd 9,
# the lock, is not handed to an agent that gpg may start.
sign() {
	input=$1
	output=$2
	shift 2
	for key in $keys; do set -- --local-user "$key" "$@"; done
	gpg --batch --yes --digest-algo SHA512 "$@" -o "$output" "$input" 2>"$work/gpg.log" 9<&-
}
# shellcheck disable=SC2086 # one word per key
gpg --batch --armor --export $keys >"$work/kelvaro-archive-keyring.asc"
gpg --batch --dearmor <"$work/kelvaro-archive-keyring.asc" >"$work/keyring.gpg"
echo "a trial signature by each key that signs the repository" >"$work/trial"
for key in $keys; do
	gpg --batch --yes --digest-algo SHA512 --local-user "$key" --armor --detach-sign \
		-o "$work/trial.asc" "$work/trial" 2>"$work/gpg.log" || {
		why=$(sed -n 's/^gpg: signing failed: //p' "$work/gpg.log" | tail -n 1)
		die "the key $key cannot sign here: ${why:-$(tail -n 1 "$work/gpg.log")}"
	}
	gpgv --status-fd 1 --keyring "$work/keyring.gpg" "$work/trial.asc" "$work/trial" 2>/dev/null |
		grep -q '^\[GNUPG:\] VALIDSIG ' || die "the key $key signs, but not verifiably with its published key"
done

# The inputs: a list of paths, one a line.
: >"$work/inputs"
kelvaro=0
wiringpi=0
for file in "$@"; do
	case $file in
	*"
"*) die "a package's path holds a newline" ;;
	esac
	[ -f "$file" ] || die "no such file: $file"
	case $(basename "$file") in
	kelvaro_*.deb) kelvaro=1 ;;
	wiringpi_*.deb) wiringpi=1 ;;
	kelvaro-archive-keyring*)
		# One already in the pool, as the whole pool is given to sign an
		# unchanged publication again, stays there as published.
		cmp -s "$file" "$out/pool/main/k/kelvaro-archive-keyring/$(basename "$file")" ||
			die "$file: the keyring package is made from the signing keys, not given"
		continue
		;;
	*.deb | *.dsc | *.tar.*) ;;
	*) die "not a package or source file: $file" ;;
	esac
	echo "$(cd "$(dirname "$file")" && pwd)/$(basename "$file")" >>"$work/inputs"
done
if [ "$kelvaro" -eq 0 ]; then
	# The packages take their own source's date, not the Release files'.
	env -u SOURCE_DATE_EPOCH "$root/scripts/package.sh" >"$work/kelvaro" || die "scripts/package.sh failed"
	while IFS= read -r deb; do echo "$root/$deb"; done <"$work/kelvaro" >>"$work/inputs"
fi
if [ "$wiringpi" -eq 0 ]; then
	status=0
	env -u SOURCE_DATE_EPOCH "$root/scripts/wiringpi-package.sh" "$work/wiringpi" >"$work/wiringpi.list" || status=$?
	# 77 is the tests' skip: a publisher is told the source is unavailable.
	[ "$status" -ne 77 ] || { echo "repository.sh: nothing published: the wiringPi source cannot be had (see above)" >&2; exit 69; }
	[ "$status" -eq 0 ] || die "scripts/wiringpi-package.sh failed"
	cat "$work/wiringpi.list" >>"$work/inputs"
fi
# The keys as a package, kept as published while they are the same.
# shellcheck disable=SC2086 # one word per key
keyring=$("$root/scripts/keyring-package.sh" "$work/keyring" "$out" $keys) ||
	die "scripts/keyring-package.sh failed"
echo "$keyring" >>"$work/inputs"
# Boards trust the keys the package installs: the signatures are verified
# against those.
if ! dpkg-deb --fsys-tarfile "$keyring" | tar -xOf - ./usr/share/keyrings/kelvaro-archive-keyring.pgp >"$work/keyring.gpg" ||
	[ ! -s "$work/keyring.gpg" ]; then
	die "$keyring holds no /usr/share/keyrings/kelvaro-archive-keyring.pgp"
fi

# The pool: a published file never changes under its name. Every file is
# checked before anything is made.
tab=$(printf '\t')
while IFS= read -r file; do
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
	echo "$dir/$name$tab$file"
done <"$work/inputs" >"$work/pool"

# From here on OUT_DIR is ours alone: a second run waits.
if [ ! -d "$out" ]; then
	mkdir -p "$out"
	created=1
fi
exec 9<"$out"
if ! flock -n 9; then
	echo "repository.sh: another run is publishing into $out: waiting for it to end" >&2
	flock 9
fi
not_older
# What a stopped run left is not ours to finish: made again.
staging=$out/.repository-staging
rm -rf "$staging"
mkdir -p "$staging/dists"
if [ -d "$out/pool" ]; then
	cp -al "$out/pool" "$staging/pool" 2>/dev/null || { rm -rf "$staging/pool" && cp -R "$out/pool" "$staging/pool"; }
fi

# Each file staged as copied in, moved into place with the rest.
: >"$work/new"
while IFS="$tab" read -r target file; do
	if [ -f "$staging/$target" ]; then
		cmp -s "$file" "$staging/$target" ||
			die "$target is published already with other bytes: give it another version"
		continue
	fi
	mkdir -p "$staging/${target%/*}"
	cp "$file" "$staging/$target"
	chmod 0644 "$staging/$target"
	echo "$target" >>"$work/new"
done <"$work/pool"

# The indexes, one stanza per file in name order, so that the same pool
# gives the same bytes whatever order the file system lists it in.
cd "$staging"
find pool -name '*.deb' | LC_ALL=C sort >"$work/debs"
find pool -name '*.dsc' | LC_ALL=C sort >"$work/dscs"
for suite in $suites; do
	for arch in $architectures; do
		dir=dists/$suite/main/binary-$arch
		mkdir -p "$dir"
		while IFS= read -r deb; do
			apt-ftparchive --arch "$arch" packages "$deb" 2>>"$work/ftparchive.log"
		done <"$work/debs" >"$dir/Packages"
		grep -q '^Package: kelvaro$' "$dir/Packages" || die "no kelvaro package for $arch"
		grep -q '^Package: wiringpi$' "$dir/Packages" || die "no wiringpi package for $arch"
	done
	dir=dists/$suite/main/source
	mkdir -p "$dir"
	while IFS= read -r dsc; do
		apt-ftparchive sources "$dsc" 2>>"$work/ftparchive.log"
	done <"$work/dscs" >"$dir/Sources"
	find "dists/$suite" -type f \( -name Packages -o -name Sources \) | while IFS= read -r index; do
		gzip -9nc "$index" >"$index.gz"
		xz -9c "$index" >"$index.xz"
	done
done

# The Release files, dated by the epoch, signed and verified.
until=
[ -z "$valid" ] || until=$(rfc2822 "$valid")
count=$(echo "$keys" | wc -w)
for suite in $suites; do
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
	awk -v date="$date" -v until="$until" '
		/^Date: / {
			print "Date: " date
			if (until != "") print "Valid-Until: " until
			next
		}
		/^Valid-Until: / { next }
		{ print }' "$work/Release" >"dists/$suite/Release"
	grep -q '^Acquire-By-Hash: yes$' "dists/$suite/Release" || die "apt-ftparchive made no by-hash indexes"
	sign "dists/$suite/Release" "dists/$suite/InRelease" --clearsign ||
		die "gpg could not sign $suite's InRelease: $(tail -n 1 "$work/gpg.log")"
	sign "dists/$suite/Release" "dists/$suite/Release.gpg" --armor --detach-sign ||
		die "gpg could not sign $suite's Release: $(tail -n 1 "$work/gpg.log")"
	for signed in "dists/$suite/InRelease" "dists/$suite/Release.gpg dists/$suite/Release"; do
		# shellcheck disable=SC2086 # the signature, and the file it signs
		valid_signatures=$(gpgv --status-fd 1 --keyring "$work/keyring.gpg" $signed 2>/dev/null |
			grep -c '^\[GNUPG:\] VALIDSIG ' || :)
		[ "$valid_signatures" -eq "$count" ] ||
			die "$suite: ${signed%% *} does not verify by every key against the keyring package's keys"
	done
	gpgv --keyring "$work/keyring.gpg" --output "$work/signed" "dists/$suite/InRelease" 2>/dev/null
	cmp -s "$work/signed" "dists/$suite/Release" || die "$suite: InRelease does not sign the Release file"
done
cp "$work/kelvaro-archive-keyring.asc" kelvaro-archive-keyring.asc
cat >kelvaro.sources <<END
Types: deb
URIs: $url
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/kelvaro-archive-keyring.pgp
END
cp "$keyring" kelvaro-archive-keyring.deb
chmod 0644 kelvaro-archive-keyring.asc kelvaro-archive-keyring.deb kelvaro.sources
cd "$out"

# place FILE: the staged FILE moved into place by one rename, unless the
# published one has its bytes already (a by-hash copy never changes).
place() {
	if [ -f "$1" ] && cmp -s "$staging/$1" "$1"; then
		return 0
	fi
	mkdir -p "$(dirname "$1")"
	mv -f "$staging/$1" "$1"
}
moving=1
while IFS= read -r file; do place "$file"; done <"$work/new"
place kelvaro-archive-keyring.asc
place kelvaro-archive-keyring.deb
place kelvaro.sources
for suite in $suites; do
	(cd "$staging" && find "dists/$suite" -path '*/by-hash/*' -type f | LC_ALL=C sort) >"$work/by-hash"
	(cd "$staging" && find "dists/$suite" -mindepth 2 -type f ! -path '*/by-hash/*' | LC_ALL=C sort) >"$work/indexes"
	while IFS= read -r file; do place "$file"; done <"$work/by-hash"
	while IFS= read -r file; do place "$file"; done <"$work/indexes"
done
for suite in $suites; do
	place "dists/$suite/Release"
	place "dists/$suite/Release.gpg"
done
for suite in $suites; do
	place "dists/$suite/InRelease"
done
rm -rf "$staging"
staging=

for key in $keys; do echo "signed with $key"; done
echo "kelvaro.sources: $url"
