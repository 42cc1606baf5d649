#!/bin/sh
# SPDX-License-Identifier: ISC
# scripts/repository.sh as a publisher runs it, over a good publication made
# here from the repository fixture's packages (repository_setup.sh):
# - keys that cannot sign (a passphrase with no agent nor terminal, expired,
#   revoked), a signature that does not verify, and each bad date and URL: refused in one line, with OUT_DIR
#   as it was, file for file, or never made;
# - runs stopped by SIGINT, SIGTERM or SIGKILL to their process group at
#   several points (one as a new keyring package's top-level copy is put
#   in place, the key given a new expiry date): what is left is a signed publication whose every listed
#   index and package verifies, and the next run completes;
# - runs at once on one OUT_DIR: the second waits for the first, and the
#   later Date is the one published;
# - paths with spaces; with no wiringPi source, exit 69 and nothing made;
# - the guide's publishing blocks (```sh publisher in docs/repository.md),
#   as written, under umask 077, from install-deps.sh publish to the rsync
#   of the publication: the packages it builds the fixture's, made under
#   umask 022; all it publishes the same bytes as a run under umask 022 with
#   the same key and dates, but the signatures; every file 0644 and
#   directory 0755.
# usage: repository_publication_check.sh BUILD_DIR
set -eu

build=$(cd "$1" && pwd)
work=$build/repository-publication
rm -rf "$work"
mkdir -p "$work"
failed=0
fail() {
	echo "FAILED: $1" >&2
	failed=1
}
# shellcheck disable=SC1091 # written by repository_setup.sh
. "$build/repository.env"
script=$KELVARO_REPOSITORY_SCRIPT
clone=$(cd "$(dirname "$script")/.." && pwd)
gpg --batch --dearmor <"$KELVARO_REPOSITORY_DIR/kelvaro-archive-keyring.asc" >"$work/keyring.gpg"

# The dates: the good publication's, and a day later.
first=1767000000
later=$((first + 86400))
url=http://127.0.0.1:8080/kelvaro
# publish DIR [ASSIGNMENT...]: scripts/repository.sh of the fixture's
# packages (and $extra) into DIR, signed with its key, the next day; sets
# status, and writes DIR.out and DIR.err beside DIR (or $log.out, .err).
publish() {
	dir=$1
	shift
	status=0
	# shellcheck disable=SC2086 # one word per package
	env SOURCE_DATE_EPOCH="$later" KELVARO_REPOSITORY_URL="$url" "$@" \
		sh "$script" "$dir" $KELVARO_REPOSITORY_PACKAGES $extra >"${log:-$dir}.out" 2>"${log:-$dir}.err" </dev/null ||
		status=$?
}
log=
extra=
publish "$work/good" SOURCE_DATE_EPOCH=$first
[ "$status" -eq 0 ] || { cat "$work/good.err" >&2; echo "the good publication failed" >&2; exit 1; }
# A newer kelvaro, for the runs that must add to the pool.
for deb in "$KELVARO_REPOSITORY_DIR"/pool/main/k/kelvaro/kelvaro_0.0.1-1_*.deb; do
	dpkg-deb -R "$deb" "$work/unpacked"
	sed -i 's/^Version: .*/Version: 0.0.1-9/' "$work/unpacked/DEBIAN/control"
	dpkg-deb --root-owner-group -Zxz -b "$work/unpacked" "$work/$(basename "$deb" | sed 's/-1_/-9_/')" >/dev/null
	rm -rf "$work/unpacked"
done
newer="$work/kelvaro_0.0.1-9_armhf.deb $work/kelvaro_0.0.1-9_arm64.deb"

# manifest DIR: every file's path, mode, size, time and SHA256, and every
# directory's path and mode.
manifest() {
	(cd "$1" && find . -type d -printf '%p %m\n' && find . -type f -printf '%p %m %s %T@ ' -exec sha256sum {} \;) |
		LC_ALL=C sort
}
manifest "$work/good" >"$work/good.manifest"
# copy NAME: a copy of the good publication, times and modes kept.
copy() {
	rm -rf "${work:?}/$1"
	cp -a "$work/good" "$work/$1"
}
# one_line NAME MESSAGE: stderr of NAME's run is one line of the script's,
# holding MESSAGE.
one_line() {
	[ "$(wc -l <"$work/$1.err")" -eq 1 ] && grep -q "^repository.sh: .*$2" "$work/$1.err"
}
# consistent DIR WHAT: each suite's InRelease verifies against the fixture's
# key, and so does every file it lists, through its by-hash copy as apt
# fetches it, and every package those indexes list.
consistent() {
	for suite in bookworm trixie; do
		dists=$1/dists/$suite
		if ! gpgv --keyring "$work/keyring.gpg" --output "$work/signed" "$dists/InRelease" 2>/dev/null; then
			fail "$2: $suite's InRelease does not verify"
			continue
		fi
		awk '/^SHA256:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $1, $3 }' "$work/signed" >"$work/listed"
		while read -r sum name; do
			copy=$dists/$(dirname "$name")/by-hash/SHA256/$sum
			[ "$(sha256sum "$copy" 2>/dev/null | cut -d' ' -f1)" = "$sum" ] ||
				fail "$2: $suite's $name has no by-hash copy of its listed SHA256"
			case $name in
			*/Packages.xz) xz -dc "$copy" 2>/dev/null | awk '$1 == "Filename:" { f = $2 } $1 == "SHA256:" { print $2, f }' ;;
			esac
		done <"$work/listed" >"$work/packages"
		while read -r sum deb; do
			[ "$(sha256sum "$1/$deb" 2>/dev/null | cut -d' ' -f1)" = "$sum" ] ||
				fail "$2: $suite lists $deb, which the pool does not hold as listed"
		done <"$work/packages"
	done
}
# whole DIR WHAT: consistent, both signatures verify, no staging is left,
# and kelvaro 0.0.1-9 is listed.
whole() {
	consistent "$1" "$2"
	for suite in bookworm trixie; do
		gpgv --keyring "$work/keyring.gpg" "$1/dists/$suite/Release.gpg" "$1/dists/$suite/Release" 2>/dev/null ||
			fail "$2: $suite's Release.gpg does not verify"
		xz -dc "$1/dists/$suite/main/binary-armhf/Packages.xz" | grep -qx 'Version: 0.0.1-9' ||
			fail "$2: $suite does not list kelvaro 0.0.1-9"
	done
	[ ! -e "$1/.repository-staging" ] || fail "$2: the staging directory is left"
}

echo "keys that cannot sign"
keys=$work/keys
mkdir -m 0700 "$keys"
GNUPGHOME=$keys gpg --batch --pinentry-mode loopback --passphrase 'a passphrase' \
	--quick-generate-key "passphrase <passphrase@example.org>" ed25519 sign never 2>"$work/keys.log"
GNUPGHOME=$keys gpg --batch --passphrase '' --faked-system-time '20200101T000000!' \
	--quick-generate-key "expired <expired@example.org>" ed25519 sign 1d 2>>"$work/keys.log"
GNUPGHOME=$keys gpg --batch --passphrase '' \
	--quick-generate-key "revoked <revoked@example.org>" ed25519 sign never 2>>"$work/keys.log"
# fingerprint NAME: the key of NAME@example.org.
fingerprint() {
	GNUPGHOME=$keys gpg --batch --with-colons --list-keys "$1@example.org" 2>/dev/null |
		awk -F: '$1 == "fpr" { print $10; exit }'
}
revoked=$(fingerprint revoked)
sed 's/^:-----BEGIN/-----BEGIN/' "$keys/openpgp-revocs.d/$revoked.rev" |
	GNUPGHOME=$keys gpg --batch --import 2>>"$work/keys.log"
# No agent holds the passphrase, and the run has no terminal.
GNUPGHOME=$keys gpgconf --kill gpg-agent
while IFS='|' read -r name message; do
	copy "key-$name"
	status=0
	# shellcheck disable=SC2086 # one word per package
	setsid env -u GPG_TTY -u DISPLAY -u WAYLAND_DISPLAY GNUPGHOME="$keys" \
		KELVARO_SIGNING_KEY="$(fingerprint "$name")" SOURCE_DATE_EPOCH=$later KELVARO_REPOSITORY_URL=$url \
		sh "$script" "$work/key-$name" $newer </dev/null >"$work/key-$name.out" 2>"$work/key-$name.err" ||
		status=$?
	{ [ "$status" -eq 1 ] && one_line "key-$name" "$message"; } ||
		{ cat "$work/key-$name.err" >&2; fail "a $name key: exit $status, not 1 with one line saying '$message'"; }
	manifest "$work/key-$name" | cmp -s - "$work/good.manifest" || fail "a $name key: OUT_DIR changed"
	consistent "$work/key-$name" "a $name key"
done <<END
passphrase|cannot sign here: 
expired|has expired
revoked|is revoked
END
GNUPGHOME=$keys gpgconf --kill all
# A signature made in staging that does not verify (here a gpg that changes
# the text it has signed) is never published.
spoiler=$work/spoiler
mkdir -p "$spoiler"
cat >"$spoiler/gpg" <<END
#!/bin/sh
$(command -v gpg) "\$@" || exit
case " \$* " in
*" --clearsign "*)
	for last; do :; done
	sed -i 's/^Suite: /Suite:  /' "\$(dirname "\$last")/InRelease"
	;;
esac
END
chmod +x "$spoiler/gpg"
copy spoilt
extra=$newer
publish "$work/spoilt" PATH="$spoiler:$PATH"
extra=
{ [ "$status" -eq 1 ] && one_line spoilt "bookworm: dists/bookworm/InRelease does not verify by every key"; } ||
	{ cat "$work/spoilt.err" >&2; fail "an InRelease that does not verify: exit $status, not refused"; }
manifest "$work/spoilt" | cmp -s - "$work/good.manifest" || fail "an InRelease that does not verify: OUT_DIR changed"

echo "bad dates and URLs"
# Each row: its name, where it runs (new: an OUT_DIR not there; both: that
# and over the good publication; published: over it only), the settings,
# and the reason given.
spaced="$work/with space/repository"
while IFS='|' read -r name where settings message; do
	for target in new published; do
		case $where:$target in new:published | published:new) continue ;; esac
		dir=$work/$target-refused
		[ "$target" = new ] || copy published-refused
		[ "$name" != "an OUT_DIR with a space, no URL" ] || dir=$spaced
		status=0
		# shellcheck disable=SC2086 # one word per setting
		env SOURCE_DATE_EPOCH=$later KELVARO_REPOSITORY_URL=$url $settings \
			sh "$script" "$dir" $KELVARO_REPOSITORY_PACKAGES >/dev/null 2>"$work/refused.err" </dev/null || status=$?
		{ [ "$status" -eq 1 ] && one_line refused "$message"; } ||
			{ cat "$work/refused.err" >&2; fail "$name ($target): exit $status, not 1 with one line saying '$message'"; }
		if [ "$target" = new ]; then
			[ ! -e "$dir" ] || fail "$name: the OUT_DIR was made"
		else
			manifest "$dir" | cmp -s - "$work/good.manifest" || fail "$name: OUT_DIR changed"
		fi
	done
done <<END
a word for a date|both|SOURCE_DATE_EPOCH=yesterday|SOURCE_DATE_EPOCH must be decimal seconds since the epoch, not 'yesterday'
a negative date|both|SOURCE_DATE_EPOCH=-86400|must be decimal seconds
a fraction|both|SOURCE_DATE_EPOCH=1767000000.5|must be decimal seconds
hexadecimal|both|SOURCE_DATE_EPOCH=0x10|must be decimal seconds
a leading zero, octal to a shell|both|SOURCE_DATE_EPOCH=0177|must be decimal seconds
a Date after 9999|both|SOURCE_DATE_EPOCH=253402300800|SOURCE_DATE_EPOCH 253402300800 lies after 9999-12-31
a Date of twenty digits|both|SOURCE_DATE_EPOCH=99999999999999999999|lies after 9999-12-31
a Valid-Until of twenty digits|both|KELVARO_VALID_UNTIL=99999999999999999999|KELVARO_VALID_UNTIL 99999999999999999999 lies after 9999-12-31
a word for a Valid-Until|both|KELVARO_VALID_UNTIL=soon|KELVARO_VALID_UNTIL must be decimal seconds
a Valid-Until before the Date|both|KELVARO_VALID_UNTIL=1767000000|KELVARO_VALID_UNTIL (Mon, 29 Dec 2025 09:20:00 +0000) is not after the Date (Tue, 30 Dec 2025 09:20:00 +0000)
a Valid-Until at the Date|both|KELVARO_VALID_UNTIL=1767086400|is not after the Date
a Valid-Until past, after the Date|both|KELVARO_VALID_UNTIL=1767090000|is not in the future
a Date older than the published|published|SOURCE_DATE_EPOCH=1766999999|the Date Mon, 29 Dec 2025 09:19:59 +0000 is older than the published Mon, 29 Dec 2025 09:20:00 +0000
a user and password in the URL|both|KELVARO_REPOSITORY_URL=https://user:secret@example.org/kelvaro|holds a user or password, which kelvaro.sources would publish
a user in the URL|both|KELVARO_REPOSITORY_URL=http://user@example.org/|holds a user or password
a URL with no host|both|KELVARO_REPOSITORY_URL=https:///kelvaro|names no host: 'https:///kelvaro'
a URL with a port and no host|both|KELVARO_REPOSITORY_URL=http://:8080/kelvaro|names no host
an OUT_DIR with a space, no URL|new|KELVARO_REPOSITORY_URL=|has a character a file:// URL may not hold: set KELVARO_REPOSITORY_URL
END
! grep -q secret "$work/refused.err" || fail "the refusal of a password shows it"
[ ! -e "$work/with space" ] || fail "the refusal of an OUT_DIR with a space made its parent"

echo "runs stopped by a signal to their process group"
# A stand-in for mv, gpg and apt-ftparchive: where its command line matches
# STOP_AT, it sends STOP_SIGNAL to its process group, once.
stop=$work/stop
mkdir -p "$stop"
for tool in mv gpg apt-ftparchive; do
	cat >"$stop/$tool" <<END
#!/bin/sh
# shellcheck disable=SC2254 # the pattern is the case's
case "$tool \$*" in
\$STOP_AT)
	if mkdir "\$STOP_FIRED" 2>/dev/null; then
		kill -s "\$STOP_SIGNAL" 0
		sleep 10
	fi
	;;
esac
exec $(command -v "$tool") "\$@"
END
	chmod +x "$stop/$tool"
done
# The fixture's key with a new expiry date, for a run that publishes a new
# keyring package and its top-level copy.
extended=$work/extended
cp -R "$GNUPGHOME" "$extended"
rm -f "$extended"/S.* "$extended"/*.lock
GNUPGHOME=$extended gpg --batch --passphrase '' --pinentry-mode loopback \
	--quick-set-expire "$KELVARO_SIGNING_KEY" 3y 2>>"$work/keys.log"
while IFS='|' read -r signal expected at gnupg; do
	name=stopped-$signal-$(echo "$at" | tr -c 'A-Za-z0-9\n' - | tr -s -)
	copy "$name"
	rm -rf "$work/fired"
	got=0
	# shellcheck disable=SC2086 # one word per package
	setsid env PATH="$stop:$PATH" STOP_AT="$at" STOP_SIGNAL="$signal" STOP_FIRED="$work/fired" \
		GNUPGHOME="${gnupg:-$GNUPGHOME}" \
		SOURCE_DATE_EPOCH=$later KELVARO_REPOSITORY_URL=$url \
		sh "$script" "$work/$name" $KELVARO_REPOSITORY_PACKAGES $newer </dev/null >"$work/$name.out" 2>"$work/$name.err" ||
		got=$?
	[ -d "$work/fired" ] || fail "$signal at '$at': never reached"
	[ "$got" -eq "$expected" ] || { cat "$work/$name.err" >&2; fail "$signal at '$at': exit $got, not $expected"; }
	consistent "$work/$name" "$signal at '$at'"
	[ "$signal" = KILL ] || [ ! -e "$work/$name/.repository-staging" ] ||
		fail "$signal at '$at': the staging directory is left"
	extra=$newer
	publish "$work/$name"
	extra=
	[ "$status" -eq 0 ] || { cat "$work/$name.err" >&2; fail "after $signal at '$at', the next run: exit $status"; }
	whole "$work/$name" "after $signal at '$at', the next run"
done <<END
INT|130|apt-ftparchive *release dists/bookworm
TERM|143|gpg *--clearsign*
KILL|137|mv -f *pool/main/k/kelvaro/kelvaro_0.0.1-9_arm64.deb *
TERM|143|mv -f * kelvaro-archive-keyring.deb|$extended
INT|130|mv -f *by-hash*
TERM|143|mv -f *dists/trixie/main/binary-arm64/Packages.xz *
KILL|137|mv -f * dists/bookworm/Release
INT|130|mv -f * dists/trixie/Release
TERM|143|mv -f * dists/bookworm/InRelease
KILL|137|mv -f * dists/trixie/InRelease
END

GNUPGHOME=$extended gpgconf --kill all

echo "runs at once"
# A run that finds the lock held waits, says so, then publishes.
copy locked
flock "$work/locked" sleep 2 &
holder=$!
sleep 0.3
extra=$newer
publish "$work/locked"
wait "$holder"
[ "$status" -eq 0 ] || { cat "$work/locked.err" >&2; fail "a run that waited for the lock: exit $status"; }
grep -qx "repository.sh: another run is publishing into $work/locked: waiting for it to end" "$work/locked.err" ||
	fail "a run that waited for the lock did not say so"
whole "$work/locked" "a run that waited for the lock"
# Two runs at once, the later Date first and last: the later Date stays,
# and the earlier run either publishes first or is refused.
for round in 1 2 3; do
	copy "race-$round"
	(log=$work/race-$round-later && publish "$work/race-$round" SOURCE_DATE_EPOCH=$((later + 3600)) && exit "$status") &
	later_run=$!
	[ "$round" -ne 2 ] || sleep 0.2
	(log=$work/race-$round-earlier && publish "$work/race-$round" && exit "$status") &
	earlier_run=$!
	later_status=0
	wait "$later_run" || later_status=$?
	earlier_status=0
	wait "$earlier_run" || earlier_status=$?
	[ "$later_status" -eq 0 ] || fail "round $round: the later run exited $later_status: $(cat "$work/race-$round-later.err")"
	[ "$earlier_status" -eq 0 ] || grep -q 'is older than the published' "$work/race-$round-earlier.err" ||
		fail "round $round: the earlier run exited $earlier_status: $(cat "$work/race-$round-earlier.err")"
	whole "$work/race-$round" "round $round of two runs at once"
	for suite in bookworm trixie; do
		grep -qx 'Date: Tue, 30 Dec 2025 10:20:00 +0000' "$work/race-$round/dists/$suite/Release" ||
			fail "round $round: $suite's Date is not the later run's: $(grep '^Date:' "$work/race-$round/dists/$suite/Release")"
	done
done
extra=

echo "paths with spaces"
mkdir -p "$work/a dir/packages"
set --
for file in $KELVARO_REPOSITORY_PACKAGES $newer; do
	cp "$file" "$work/a dir/packages/"
	set -- "$@" "$work/a dir/packages/$(basename "$file")"
done
status=0
SOURCE_DATE_EPOCH=$later KELVARO_REPOSITORY_URL=$url sh "$script" "$work/a dir/out" "$@" \
	>"$work/spaces.out" 2>"$work/spaces.err" || status=$?
[ "$status" -eq 0 ] || { cat "$work/spaces.err" >&2; fail "packages and OUT_DIR with spaces: exit $status"; }
whole "$work/a dir/out" "packages and OUT_DIR with spaces"

echo "no wiringPi source to be had"
status=0
# shellcheck disable=SC2086 # one word per package
WIRINGPI_GIT=file://$work/no-such-mirror.git WIRINGPI_CACHE=$work/empty-cache SOURCE_DATE_EPOCH=$later \
	KELVARO_REPOSITORY_URL=$url sh "$script" "$work/unavailable" $newer >/dev/null 2>"$work/unavailable.err" ||
	status=$?
{ [ "$status" -eq 69 ] && tail -n 1 "$work/unavailable.err" | grep -qx 'repository.sh: nothing published: the wiringPi source cannot be had (see above)'; } ||
	{ cat "$work/unavailable.err" >&2; fail "with no wiringPi source: exit $status, not 69 saying so"; }
[ ! -e "$work/unavailable" ] || fail "with no wiringPi source, the OUT_DIR was made"

echo "the guide's publishing blocks, under umask 077"
docs=$clone/docs/repository.md
home=$work/home
published=$work/published
www=$work/www
mkdir -p "$home" "$www"
# The blocks, HOST and OUT_DIR given: the publishing host a directory here.
awk '/^```sh publisher$/ { inside = 1; print "# block"; next } /^```$/ { inside = 0 } inside' "$docs" |
	sed -e "s|HOST:/srv/kelvaro/|$www/|g" -e "s|https://HOST|https://kelvaro.example.org|g" \
		-e "s|OUT_DIR|$published|g" >"$work/blocks"
[ "$(grep -c '^# block$' "$work/blocks")" -ge 4 ] || fail "docs/repository.md has fewer than four publisher blocks"
grep -q 'install-deps.sh publish' "$work/blocks" || fail "no publisher block runs scripts/install-deps.sh publish"
# The publisher, who types the key's passphrase when gpg asks.
typist=$work/typist
mkdir -p "$typist"
printf '#!/bin/sh\nexec %s --batch --pinentry-mode loopback --passphrase "the publisher'"'"'s passphrase" "$@"\n' \
	"$(command -v gpg)" >"$typist/gpg"
chmod +x "$typist/gpg"
status=0
(cd "$clone" && umask 077 && HOME=$home PATH=$typist:$PATH env -u GNUPGHOME -u KELVARO_SIGNING_KEY sh -e "$work/blocks") \
	>"$work/blocks.out" 2>"$work/blocks.err" </dev/null || status=$?
[ "$status" -eq 0 ] || { cat "$work/blocks.out" "$work/blocks.err" >&2; fail "the guide's publishing blocks: exit $status"; }
GNUPGHOME=$home/kelvaro-archive gpgconf --kill all 2>/dev/null || :
made=$(GNUPGHOME=$home/kelvaro-archive gpg --batch --with-colons --list-secret-keys 2>/dev/null |
	awk -F: '$1 == "fpr" { print $10; exit }')
{ [ -n "$made" ] && grep -qx "signed with $made" "$work/blocks.out"; } ||
	fail "the guide's blocks did not sign with the key they made"
[ "$(stat -c %a "$home/kelvaro-archive")" = 700 ] || fail "the guide's key directory is not 0700"
find "$published" -type f ! -perm 0644 >"$work/modes"
find "$published" -type d ! -perm 0755 >>"$work/modes"
[ ! -s "$work/modes" ] || fail "under umask 077, not 0644 and 0755: $(head -n 3 "$work/modes")"
# The packages it built, the same bytes as the fixture's, built under the
# test's umask (the keyring package holds the guide's key, not the
# fixture's).
(cd "$KELVARO_REPOSITORY_DIR" && find pool -type f ! -path '*/kelvaro-archive-keyring/*') | LC_ALL=C sort >"$work/files"
(cd "$published" && find pool -type f ! -path '*/kelvaro-archive-keyring/*') | LC_ALL=C sort | cmp -s - "$work/files" ||
	fail "under umask 077, other packages than the fixture's"
while IFS= read -r file; do
	cmp -s "$published/$file" "$KELVARO_REPOSITORY_DIR/$file" || fail "under umask 077, other bytes in $file"
done <"$work/files"
# The guide's command that signs it again gave it a Valid-Until 30 days on.
until=$(LC_ALL=C date -u -d "@$(($(date +%s) + 30 * 86400))" '+%a, %d %b %Y')
for suite in bookworm trixie; do
	grep -q "^Valid-Until: $until " "$published/dists/$suite/Release" ||
		fail "signed again as the guide says, $suite's Release is not valid until $until"
done
# field NAME: the published bookworm Release's date NAME, in seconds.
field() {
	LC_ALL=C date -u -d "$(sed -n "s/^$1: //p" "$published/dists/bookworm/Release")" +%s
}
# The same packages with the same key, Date and Valid-Until, published under
# umask 022: every file the same bytes, but the signatures, which carry the
# time they were made.
status=0
# shellcheck disable=SC2086 # one word per package
(umask 022 && PATH=$typist:$PATH GNUPGHOME=$home/kelvaro-archive KELVARO_SIGNING_KEY=$made SOURCE_DATE_EPOCH=$(field Date) \
	KELVARO_VALID_UNTIL=$(field Valid-Until) KELVARO_REPOSITORY_URL=https://kelvaro.example.org \
	sh "$script" "$work/under-022" $KELVARO_REPOSITORY_PACKAGES) >/dev/null 2>"$work/under-022.err" </dev/null ||
	status=$?
GNUPGHOME=$home/kelvaro-archive gpgconf --kill all 2>/dev/null || :
[ "$status" -eq 0 ] || { cat "$work/under-022.err" >&2; fail "the same publication under umask 022: exit $status"; }
(cd "$work/under-022" && find . -type f ! -name InRelease ! -name Release.gpg) | LC_ALL=C sort >"$work/files"
(cd "$published" && find . -type f ! -name InRelease ! -name Release.gpg) | LC_ALL=C sort | cmp -s - "$work/files" ||
	fail "under umask 077 and 022, other files"
while IFS= read -r file; do
	cmp -s "$published/$file" "$work/under-022/$file" || fail "under umask 077 and 022, other bytes in $file"
done <"$work/files"
# The rsync steps leave the host with the publication, whole.
diff -r "$published" "$www" >"$work/rsync.diff" || fail "the host is not the publication after the rsync steps: $(head -n 3 "$work/rsync.diff")"

[ "$failed" -eq 0 ] || exit 1
echo "refused runs left OUT_DIR as it was; stopped runs left a signed publication; runs at once waited; the guide's blocks ran"
