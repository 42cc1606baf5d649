#!/bin/sh
# SPDX-License-Identifier: ISC
# The key's rotation as the guide gives it (docs/repository.md, "Rotating the
# key"): each of its blocks run as written, on a terminal (script), in a
# publisher's home of the fixture's own, HOME=BUILD_DIR/apt-rotation/home,
# whose ~/kelvaro-archive holds the repository fixture's key as the old one
# and whose agent's pinentry gives the new key its passphrase. Into one
# OUT_DIR: first the fixture's packages signed with the old key alone, then
# the guide's blocks: the new key, signed by both, then by the new one alone.
# Leaves a copy of OUT_DIR after each, in BUILD_DIR/apt-rotation/before,
# both and new, for the apt cases to serve in turn, and
# BUILD_DIR/apt-rotation.env, a shell file to source, which sets
# KELVARO_ROTATION_DIR (that directory), KELVARO_OLD_KEY and KELVARO_NEW_KEY.
# Checks that the new key has an expiry date and needs its passphrase, and
# that each keyring package holds the keys it should.
# usage: rotation.sh SOURCE_DIR BUILD_DIR
set -eu

[ $# -eq 2 ] || { echo "usage: rotation.sh SOURCE_DIR BUILD_DIR" >&2; exit 2; }
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$build/apt-rotation
rm -rf "$work" "$build/apt-rotation.env"
mkdir -p "$work"
[ -f "$build/repository.env" ] || { echo "rotation: no $build/repository.env: its fixture did not run" >&2; exit 1; }
# shellcheck disable=SC1091 # written by repository_setup.sh
. "$build/repository.env"
old=$KELVARO_SIGNING_KEY
out=$work/out
die() {
	echo "rotation: $1" >&2
	exit 1
}

# The publisher's home and clone.
home=$work/home
mkdir -p "$home"
cp -R "$GNUPGHOME" "$home/kelvaro-archive"
rm -f "$home/kelvaro-archive"/S.* "$home/kelvaro-archive"/*.lock
archive=$home/kelvaro-archive
# shellcheck disable=SC2016 # the pinentry's own script
printf '%s\n' '#!/bin/sh' 'echo OK' 'repeat=' 'while read -r command _; do' \
	'	case $command in' \
	'	SETREPEAT) repeat=1; echo OK ;;' \
	'	GETPIN) [ -z "$repeat" ] || echo "S PIN_REPEATED"; echo "D a rotation passphrase, 2027"; echo OK ;;' \
	'	BYE) echo OK; exit 0 ;;' \
	'	*) echo OK ;;' \
	'	esac' 'done' >"$work/pinentry"
chmod 0755 "$work/pinentry"
echo "pinentry-program $work/pinentry" >"$archive/gpg-agent.conf"
trap 'GNUPGHOME=$archive gpgconf --kill all 2>/dev/null || :' EXIT
publisher=$work/kelvaro
mkdir -p "$publisher"
(cd "$source_dir" && git ls-files -co --exclude-standard -z |
	xargs -0 tar -cf - --) | tar -xf - -C "$publisher"

# guide N: the guide's Nth block of the rotation, HOST, OUT_DIR and the
# fingerprints replaced, run in the publisher's clone as typed there.
guide() {
	block=$(awk '/^### Rotating the key$/ { on = 1; next } on && /^##/ { exit } on' "$source_dir/docs/repository.md" |
		awk -v n="$1" '/^ *```shell$/ { m++; inside = 1; next } /^ *```$/ { inside = 0; next }
			inside && m == n { sub(/^ +/, ""); print }')
	[ -n "$block" ] || die "docs/repository.md's rotation has no block $1"
	block=$(printf '%s\n' "$block" | sed "s|https://HOST|http://127.0.0.1/rotation|g; s|OUT_DIR|$out|g;
		s|OLD_FINGERPRINT|$old|g; s|NEW_FINGERPRINT|${new:-NEW_FINGERPRINT}|g")
	echo "\$ $block"
	printf '%s\n' "$block" >"$work/guide-$1.sh"
	# gpg asks for a passphrase on the terminal, /dev/tty.
	(cd "$publisher" && env -u GNUPGHOME -u KELVARO_SIGNING_KEY -u KELVARO_REPOSITORY_URL HOME="$home" \
		script -qec "sh -e $work/guide-$1.sh" /dev/null) </dev/null >"$work/guide-$1.log" 2>&1 ||
		{ cat "$work/guide-$1.log" >&2; die "the rotation's block $1 failed as written"; }
}
# holds PHASE KEY...: the newest keyring package of PHASE holds KEY... alone.
holds() {
	phase=$1
	shift
	deb=$work/$phase/kelvaro-archive-keyring.deb
	held=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/keyrings/kelvaro-archive-keyring.pgp |
		gpg --batch --with-colons --show-keys 2>/dev/null |
		awk -F: '$1 == "pub" { want = 1; next } $1 == "fpr" && want { print $10; want = 0 }' | LC_ALL=C sort | tr '\n' ' ')
	want=$(printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' ' ')
	[ "$held" = "$want" ] || die "$phase: the keyring package holds '$held', not '$want'"
	echo "$phase: kelvaro-archive-keyring $(dpkg-deb --field "$deb" Version) holds $want"
}

# Before: the fixture's packages, signed with the old key alone.
# shellcheck disable=SC2086 # one word per file
GNUPGHOME=$archive KELVARO_SIGNING_KEY=$old KELVARO_REPOSITORY_URL=http://127.0.0.1/rotation \
	sh "$KELVARO_REPOSITORY_SCRIPT" "$out" $KELVARO_REPOSITORY_PACKAGES >"$work/before.log" 2>&1 ||
	{ cat "$work/before.log" >&2; die "scripts/repository.sh failed before the rotation"; }
cp -a "$out" "$work/before"
holds before "$old"

new=
guide 1
new=$(GNUPGHOME=$archive gpg --batch --with-colons --list-secret-keys 2>/dev/null |
	awk -F: '$1 == "fpr" { print $10 }' | grep -vx "$old" | sed -n 1p)
[ -n "$new" ] || die "the guide's first block made no key"
GNUPGHOME=$archive gpg --batch --with-colons --list-secret-keys "$new" 2>/dev/null |
	grep -q '^sec:[^:]*:[^:]*:[^:]*:[^:]*:[^:]*:[0-9][0-9]*:' || die "the new key has no expiry date"
# With no pinentry and none cached, it cannot sign: it has a passphrase.
GNUPGHOME=$archive gpgconf --kill all 2>/dev/null || :
! echo signed | GNUPGHOME=$archive gpg --batch --pinentry-mode error --local-user "$new" --sign >/dev/null 2>&1 ||
	die "the new key signs with no passphrase"
guide 2
cp -a "$out" "$work/both"
holds both "$old" "$new"
guide 3
cp -a "$out" "$work/new"
holds new "$new"

cat >"$build/apt-rotation.env" <<END
KELVARO_ROTATION_DIR='$work'
KELVARO_OLD_KEY='$old'
KELVARO_NEW_KEY='$new'
END
