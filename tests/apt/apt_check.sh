#!/bin/sh
# SPDX-License-Identifier: ISC
# The repository as apt itself takes it, in fresh Debian roots of SUITE for
# ARCH (tests/apt/root.sh) under qemu-user, served over HTTP from 127.0.0.1
# by a server of the test's own:
# - install: the README's Pi-owner route (and the guide's copies of it, the
#   same), word for word with HOST and FINGERPRINT replaced, installs the
#   keyring package, and
#   brings wiringpi along from the same repository; the packages' maintainer
#   scripts and triggers run; kelvaro prints its usage; dpkg -L lists the man
#   pages and the boot unit; dpkg -V is clean;
# - upgrade: a rebuild with a higher revision, republished, is taken by
#   apt-get upgrade;
# - refusals, each with apt's exit status and message: a Packages index with
#   one byte changed, a .deb in the pool with one byte changed, the
#   signatures removed, signed with another key (with no lists, and over
#   existing lists with --error-on=any), a Valid-Until in the past; the
#   route given another fingerprint installs no keyring; on armhf also the
#   package's refusal of an ARMv6 board;
# - on arm64, the key's rotation: the publications the guide's steps made
#   (the apt_rotation fixture: signed by the old key, by both, by the new
#   one alone), served in turn; the installed board follows with
#   apt update && apt upgrade alone, with no warning; on bookworm arm64
#   also a board of the earlier route (its key in /etc/apt/keyrings), moved
#   by the guide's block to the keyring package (a wrong fingerprint leaves
#   it as it was), follows the same rotation;
# - file://: the guide's route from a USB stick (a copy of the repository
#   at /mnt/kelvaro), with no server, installs kelvaro and wiringpi.
# It needs the repository fixture (BUILD_DIR/repository.env), the rebuild
# (BUILD_DIR/apt-rebuild.env) and the rotation (BUILD_DIR/apt-rotation.env).
# Exits 77 (skipped) where its inputs cannot be
# had, except under CI, where that fails.
# The root has mmdebstrap's variant apt and each PACKAGE (root.sh make:
# @board is a board's root, the one the boards booted as shipped start
# from), cached in CACHE_DIR/roots.
# usage: apt_check.sh SOURCE_DIR BUILD_DIR SUITE ARCH CACHE_DIR PACKAGE...
set -eu

usage() {
	echo "usage: apt_check.sh SOURCE_DIR BUILD_DIR SUITE ARCH CACHE_DIR PACKAGE..." >&2
	exit 2
}
# Inside the namespace: apt_check.sh inside TARBALL SOURCE_DIR BUILD_DIR SUITE ARCH.
inside=
if [ "${1:-}" = inside ]; then
	[ $# -eq 6 ] || usage
	inside=$2
	shift 2
else
	[ $# -ge 6 ] || usage
fi
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
suite=$3
arch=$4
name=apt_${suite}_$arch
work=$build/apt-$suite-$arch

skip() {
	if [ "${CI:-}" = true ]; then
		echo "$name FAILED: $1 (a skip is a failure under CI)" >&2
		exit 1
	fi
	echo "$name SKIPPED: $1"
	exit 77
}

# The Pi owner's route: the README's block that fetches kelvaro.sources,
# without the indentation it has in a list item; route PAGE TEXT: the page's
# sh block that holds TEXT.
route() {
	awk -v want="${2:-https://HOST/kelvaro.sources}" '
		/^ *```/ { if (inside) { if (index(block, want)) { printf "%s", block; found = 1; exit } inside = 0; block = "" } else if ($0 ~ /^ *```sh$/) { inside = 1; indent = index($0, "`") - 1 } next }
		inside { line = $0; for (i = 0; i < indent && substr(line, 1, 1) == " "; i++) line = substr(line, 2); block = block line "\n" }
		END { exit !found }' "$1"
}

if [ -z "$inside" ]; then
	mkdir -p "$5"
	cache=$(cd "$5" && pwd)/roots
	shift 5
	inputs="$build/repository.env $build/apt-rebuild.env"
	[ "$arch" != arm64 ] || inputs="$inputs $build/apt-rotation.env"
	for input in $inputs; do
		[ -f "$input" ] || { echo "$name: no $input: its fixture did not run" >&2; exit 1; }
	done
	command -v python3 >/dev/null 2>&1 || skip "python3 is not installed (scripts/install-deps.sh test)"
	readme_route=$(route "$source_dir/README.md") ||
		{ echo "$name: README.md has no sh block that fetches https://HOST/kelvaro.sources" >&2; exit 1; }
	# The guide's copies of the route are the README's, word for word.
	for page in "$source_dir"/docs/*.md; do
		if page_route=$(route "$page"); then
			[ "$page_route" = "$readme_route" ] ||
				{ echo "$name: ${page#"$source_dir"/}'s route is not the README's" >&2; exit 1; }
		fi
	done
	rm -rf "$work"
	mkdir -p "$work"
	status=0
	tarball=$(sh "$source_dir/tests/apt/root.sh" make "$suite" "$arch" "$cache" "$@" 2>"$work/root.err") ||
		status=$?
	if [ "$status" -eq 77 ]; then
		cat "$work/root.err"
		skip "$(tail -n 1 "$work/root.err")"
	fi
	[ "$status" -eq 0 ] || { cat "$work/root.err" >&2; exit 1; }
	cat "$work/root.err"
	status=0
	sh "$source_dir/tests/apt/root.sh" run sh "$0" inside "$tarball" "$source_dir" "$build" "$suite" "$arch" ||
		status=$?
	[ "$status" -ne 77 ] || skip "the namespace cannot be had here"
	exit "$status"
fi

# From here on, inside the namespace that root.sh run made: root of its own
# ids, its own binfmt_misc, its own PID namespace (the server ends with it).
tarball=$inside
started=$(date +%s)
failures=0
fail() {
	echo "FAIL $name: $1" >&2
	failures=$((failures + 1))
}
step() {
	echo "$name: $1 (at $(($(date +%s) - started)) s)"
}

# shellcheck disable=SC1091
. "$build/repository.env"
# shellcheck disable=SC1091
. "$build/apt-rebuild.env"
if [ "$arch" = arm64 ]; then
	# shellcheck disable=SC1091
	. "$build/apt-rotation.env"
fi
# A keyring of the case's own: the agent that gpg starts lives and ends in
# this namespace.
gnupg=$work/gnupg
cp -R "$GNUPGHOME" "$gnupg"
rm -f "$gnupg"/S.* "$gnupg"/*.lock
chmod 0700 "$gnupg"
GNUPGHOME=$gnupg
export GNUPGHOME
other=$work/other-gnupg
mkdir -m 0700 "$other"
GNUPGHOME=$other gpg --batch --passphrase '' --quick-generate-key \
	"another key <other@example.org>" ed25519 sign never >"$work/other-key.log" 2>&1 ||
	{ cat "$work/other-key.log" >&2; exit 1; }
other_key=$(GNUPGHOME=$other gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')

# The server: 127.0.0.1 only, a port the kernel picks, at most 20 minutes.
www=$work/www
mkdir -p "$www"
timeout 1200 python3 -u -m http.server --bind 127.0.0.1 --directory "$www" 0 \
	>"$work/http.out" 2>"$work/http.log" &
i=0
until port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\) .*/\1/p' "$work/http.out") && [ -n "$port" ]; do
	i=$((i + 1))
	[ "$i" -lt 200 ] || { cat "$work/http.out" "$work/http.log" >&2; echo "the HTTP server did not start" >&2; exit 1; }
	sleep 0.05
done
url=http://127.0.0.1:$port

# publish NAME [FILE...]: the repository's packages, and FILE..., published
# by scripts/repository.sh under www/NAME, for $url/NAME, signed with the
# fixture's key; publish_as KEY GNUPGHOME EPOCH VALID_UNTIL NAME [FILE...]
# with another key, Date and Valid-Until (empty: now, none).
publish() {
	publish_as "$KELVARO_SIGNING_KEY" "$GNUPGHOME" "" "" "$@"
}
publish_as() {
	dir=$5
	log=$work/publish-$dir.log
	# shellcheck disable=SC2046,SC2086 # one word per package
	env GNUPGHOME="$2" KELVARO_SIGNING_KEY="$1" KELVARO_REPOSITORY_URL="$url/$dir" \
		$([ -z "$3" ] || echo "SOURCE_DATE_EPOCH=$3") $([ -z "$4" ] || echo "KELVARO_VALID_UNTIL=$4") \
		sh "$KELVARO_REPOSITORY_SCRIPT" "$www/$dir" $KELVARO_REPOSITORY_PACKAGES $(shift 5 && echo "$@") \
		>"$log" 2>&1 ||
		{ cat "$log" >&2; echo "scripts/repository.sh failed for $dir" >&2; exit 1; }
}

# fresh DIR: a fresh root from the cached tarball, as on a board.
fresh() {
	sh "$source_dir/tests/apt/root.sh" fresh "$tarball" "$1"
}

# in ROOT SCRIPT: runs SCRIPT with sh -e in ROOT, as root there, with a
# plain environment; stdin is the caller's; sets out, err and status.
in_root() {
	status=0
	chroot "$1" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
		HOME=/root LC_ALL=C TERM=dumb DEBIAN_FRONTEND=noninteractive sh -ec "$2" \
		>"$work/out" 2>"$work/err" || status=$?
	# Without the carriage returns of dpkg's output through apt's pty.
	out=$(tr -d '\r' <"$work/out")
	err=$(tr -d '\r' <"$work/err")
}
# show: what the last in_root printed, for a failure.
show() {
	echo "--- status $status; stdout:" >&2
	printf '%s\n' "$out" | tail -n 30 >&2
	echo "--- stderr:" >&2
	printf '%s\n' "$err" | tail -n 30 >&2
}
# expect_status N WHAT
expect_status() {
	[ "$status" -eq "$1" ] || { fail "$2: exit status $status, not $1"; show; }
}
# expect_text REGEX WHAT: stdout or stderr of the last in_root has a line
# matching REGEX (extended).
expect_text() {
	if line=$(printf '%s\n%s\n' "$out" "$err" | grep -E -m 1 -- "$1"); then
		echo "  $line"
	else
		fail "$2: no line matches: $1"
		show
	fi
}
# version PACKAGE: its version in the served good repository's index.
version() {
	awk -v package="$1" '$1 == "Package:" { this = ($2 == package) } this && $1 == "Version:" { print $2; exit }' \
		"$www/good/dists/$dist/main/binary-$arch/Packages"
}
# installed ROOT: the kelvaro and wiringpi that dpkg holds installed, one
# "PACKAGE VERSION" line each.
installed() {
	# shellcheck disable=SC2016 # dpkg-query's fields
	chroot "$1" dpkg-query -W -f '${db:Status-Status} ${Package} ${Version}\n' kelvaro wiringpi 2>/dev/null |
		sed -n 's/^installed //p' || :
}
# lists ROOT DIR: the index files apt holds from www/DIR.
lists() {
	find "$1/var/lib/apt/lists" -maxdepth 1 -name "127.0.0.1:${port}_${2}_*" | LC_ALL=C sort
}
# apt's messages: "E:"/"W:" up to apt 2.x, "Error:"/"Warning:" from 3.0.
E='^(E|Error): '
W='^(W|Warning): '

publish good
cp "$www/good/kelvaro-archive-keyring.asc" "$work/key.asc"
cp "$www/good/kelvaro-archive-keyring.deb" "$work/keyring.deb"
# The suite the route's kelvaro.sources names, which apt reads.
dist=$(sed -n 's/^Suites: *\([^ ]*\).*/\1/p' "$www/good/kelvaro.sources")
[ -n "$dist" ] || { echo "kelvaro.sources names no suite" >&2; exit 1; }
# HOST and FINGERPRINT as the publisher gives them.
route=$(route "$source_dir/README.md" | sed "s|https://HOST|$url/good|g; s|FINGERPRINT|$KELVARO_SIGNING_KEY|g")

step "install: the README's route in a fresh $suite $arch root"
root=$work/root
fresh "$root"
# dpkg tells each maintainer script it runs; the route stays as it is.
echo 'DPkg::Options:: "--debug=2";' >"$root/etc/apt/apt.conf.d/99maintainer-scripts"
# A user answers apt's question; the route itself stays as the README has it.
in_root "$root" "$route" <<END
Y
END
expect_status 0 "the README's route"
expect_text '^(Do you want to continue\? \[Y/n\]|Continue\? \[Y/n\])' "apt asks before it installs wiringpi too"
expect_text 'Get:[0-9]+ http://127\.0\.0\.1:[0-9]+/good '"$dist"'/main '"$arch"' wiringpi '"$arch $(version wiringpi) " \
	"wiringpi comes from the repository"
route_out=$out
route_err=$err
rm "$root/etc/apt/apt.conf.d/99maintainer-scripts"
want="kelvaro $(version kelvaro)
wiringpi $(version wiringpi)"
[ "$(installed "$root")" = "$want" ] || fail "installed: '$(installed "$root")', not '$want'"
# Each maintainer script and trigger the two packages ship ran.
scripts=0
for deb in $KELVARO_REPOSITORY_PACKAGES; do
	case $deb in *_"$arch".deb) ;; *) continue ;; esac
	package=$(dpkg-deb --field "$deb" Package)
	for script in $(dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | sed -n 's#^\./\(preinst\|postinst\|triggers\)$#\1#p'); do
		before=$failures
		scripts=$((scripts + 1))
		case $script in
		triggers)
			printf '%s\n' "$route_out" | grep -q '^Processing triggers for libc-bin ' ||
				fail "$package's ldconfig trigger did not run"
			chroot "$root" ldconfig -p | grep -q 'libwiringPi\.so' || fail "ldconfig's cache has no libwiringPi.so"
			;;
		preinst)
			printf '%s\n' "$route_out" | awk -v package="$package" '
				index($0, "Preparing to unpack .../" package "_") == 1 { unpacking = 1 }
				unpacking && index($0, "D000002: fork/exec /var/lib/dpkg/tmp.ci/preinst ( install )") { ran = 1 }
				index($0, "Unpacking ") == 1 { unpacking = 0 }
				END { exit !ran }' || fail "$package's preinst did not run"
			;;
		postinst)
			printf '%s\n' "$route_out" |
				grep -qF "D000002: fork/exec /var/lib/dpkg/info/$package.postinst ( configure" ||
				fail "$package's postinst did not run"
			# kelvaro's makes the group gpio where groupadd is, and says so;
			# where it is not (trixie's smallest root has no passwd), says why not.
			if [ "$package" = kelvaro ]; then
				if chroot "$root" sh -c 'command -v groupadd' >/dev/null; then
					said='kelvaro: made the system group gpio, to which /dev/gpiomem is given'
					chroot "$root" getent group gpio >/dev/null || fail "kelvaro's postinst made no group gpio"
					chroot "$root" getent group turnstile >/dev/null || fail "kelvaro's postinst made no group turnstile"
				else
					said='kelvaro: no groupadd here, so no group gpio was made: install passwd, then: groupadd --system gpio'
				fi
				printf '%s\n%s\n' "$route_out" "$route_err" | grep -qxF "$said" ||
					fail "kelvaro's postinst did not say: $said"
			fi
			;;
		esac
		[ "$failures" -ne "$before" ] || echo "  $package's $script ran"
	done
done
[ "$scripts" -gt 0 ] || fail "the $arch packages ship no maintainer script or trigger to check"
# usage WHAT: kelvaro with no arguments prints its usage report, exactly.
printf 'Velmarch version 0.0.1\nError 0010\nNot enough parameter\n' >"$work/usage"
usage() {
	in_root "$root" kelvaro
	if [ "$status" -ne 1 ] || ! cmp -s "$work/usage" "$work/out" || [ -n "$err" ]; then
		fail "$1 with no arguments"
		show
	fi
}
usage kelvaro
in_root "$root" "dpkg -L kelvaro"
for file in /usr/share/man/man1/kelvaro.1.gz /usr/share/man/man1/pinlow.1.gz \
	/usr/share/man/man1/pinhigh.1.gz /usr/lib/systemd/system/pinhigh@.service; do
	printf '%s\n' "$out" | grep -qx "$file" || fail "dpkg -L kelvaro lists no $file"
done
in_root "$root" "dpkg -V kelvaro wiringpi"
if [ "$status" -ne 0 ] || [ -n "$out$err" ]; then
	fail "dpkg -V is not clean"
	show
fi

step "upgrade: the rebuild, republished, through apt-get upgrade"
for deb in $KELVARO_REBUILD_PACKAGES; do
	case $deb in *_"$arch".deb) rebuilt=$deb ;; esac
done
rebuilt_version=$(dpkg-deb --field "$rebuilt" Version)
dpkg --compare-versions "$rebuilt_version" gt "$(version kelvaro)" ||
	fail "the rebuild's version $rebuilt_version is not above $(version kelvaro)"
publish good "$rebuilt"
in_root "$root" "apt-get update && apt-get upgrade -y"
expect_status 0 "apt-get upgrade"
expect_text "Get:[0-9]+ http://127\.0\.0\.1:[0-9]+/good $dist/main $arch kelvaro $arch $rebuilt_version " \
	"apt-get upgrade fetches the rebuild"
[ "$(installed "$root" | sed -n 's/^kelvaro //p')" = "$rebuilt_version" ] ||
	fail "after the upgrade kelvaro is '$(installed "$root")', not $rebuilt_version"
usage "the upgraded kelvaro"

step "its own suite: $suite named in kelvaro.sources, as the guide lets a board do"
in_root "$root" "sed -i 's/^Suites: .*/Suites: $suite/' /etc/apt/sources.list.d/kelvaro.sources && apt-get update --error-on=any && apt-cache policy kelvaro wiringpi"
expect_status 0 "apt-get update --error-on=any on the $suite suite"
expect_text "^ +500 http://127\.0\.0\.1:[0-9]+/good $suite/main $arch Packages\$" "apt reads the $suite suite"
expect_text "^ +\*\*\* $rebuilt_version 500\$" "the $suite suite holds the installed kelvaro"

step "refused: the repository, now signed with another key, over existing lists"
held=$(lists "$root" good | xargs cat | sha256sum)
publish_as "$other_key" "$other" "" "" good "$rebuilt"
cp "$work/key.asc" "$www/good/kelvaro-archive-keyring.asc"
cp "$work/keyring.deb" "$www/good/kelvaro-archive-keyring.deb"
in_root "$root" "apt-get update --error-on=any"
expect_status 100 "apt-get update --error-on=any"
expect_text "$E"'.*(not signed|could not be verified|couldn.t be verified|NO_PUBKEY|[Mm]issing key)' \
	"the refusal of another key"
expect_text "$(echo "$other_key" | cut -c 25-40)" "the refusal names the other key"
in_root "$root" "apt-get update"
expect_status 0 "apt-get update without --error-on=any"
expect_text "$W"'.*(An error occurred during the signature verification|not signed|NO_PUBKEY|[Mm]issing key)' \
	"apt-get update warns of another key"
[ "$(lists "$root" good | xargs cat | sha256sum)" = "$held" ] ||
	fail "apt replaced the lists it held with indexes signed by another key"

# The key's rotation, once per suite: the guide's steps, run as written by
# the apt_rotation fixture (tests/apt/rotation.sh), served in turn, and the
# board that installed by the route follows them with apt alone.
if [ "$arch" = arm64 ]; then
	step "rotation: the guide's steps; the board follows with apt update && apt upgrade"
	# keys_on_board: the fingerprints in the board's keyring, and the
	# keyring package's version, on one line.
	keys_on_board() {
		# shellcheck disable=SC2016 # dpkg-query's field
		echo "$(gpg --batch --with-colons --show-keys "$root/usr/share/keyrings/kelvaro-archive-keyring.pgp" 2>/dev/null |
			awk -F: '$1 == "pub" { want = 1; next } $1 == "fpr" && want { print $10; want = 0 }' |
			LC_ALL=C sort | tr '\n' ' ')$(chroot "$root" dpkg-query -W -f '${Version}' kelvaro-archive-keyring)"
	}
	# follows PHASE KEYS: the fixture's PHASE served, the board's apt update
	# && apt upgrade, with no warning, then KEYS (and version) on the board.
	follows() {
		rm -rf "$www/rotation"
		cp -a "$KELVARO_ROTATION_DIR/$1" "$www/rotation"
		in_root "$root" "apt update && apt upgrade -y"
		expect_status 0 "$1: apt update && apt upgrade"
		! printf '%s\n%s\n' "$out" "$err" | grep -E "$W|$E" || { fail "$1: apt warned"; show; }
		[ "$(keys_on_board)" = "$2" ] || fail "$1: the board holds $(keys_on_board), not $2"
	}
	in_root "$root" "sed -i 's|^URIs: .*|URIs: $url/rotation|' /etc/apt/sources.list.d/kelvaro.sources"
	follows before "$KELVARO_OLD_KEY 1"
	follows both "$(printf '%s\n' "$KELVARO_OLD_KEY" "$KELVARO_NEW_KEY" | LC_ALL=C sort | tr '\n' ' ')2"
	follows new "$KELVARO_NEW_KEY 3"
	in_root "$root" "apt-get update --error-on=any"
	expect_status 0 "signed by the new key alone, apt-get update --error-on=any"
fi

# A board of the earlier route, its key in /etc/apt/keyrings and named in
# Signed-By: the guide's move to the keyring package, a wrong fingerprint
# first, then the right one, and it follows the rotation with apt alone.
# Once, on one suite: the move is the same on both.
if [ "$arch" = arm64 ] && [ "$suite" = bookworm ]; then
	step "the earlier route's board: moved to the keyring package as the guide says, it follows the rotation"
	move=$(route "$source_dir/docs/repository.md" /etc/apt/keyrings/kelvaro-archive-keyring.asc) ||
		{ echo "docs/repository.md has no sh block that moves a board from /etc/apt/keyrings" >&2; exit 1; }
	move=$(echo "$move" | sed "s|https://HOST|$url/rotation|g")
	main=$root
	root=$work/earlier
	fresh "$root"
	rm -rf "$www/rotation"
	cp -a "$KELVARO_ROTATION_DIR/before" "$www/rotation"
	in_root "$root" "mkdir -p /etc/apt/keyrings
wget -q -O /etc/apt/keyrings/kelvaro-archive-keyring.asc $url/rotation/kelvaro-archive-keyring.asc
printf 'Types: deb\nURIs: $url/rotation\nSuites: bookworm\nComponents: main\nSigned-By: /etc/apt/keyrings/kelvaro-archive-keyring.asc\n' >/etc/apt/sources.list.d/kelvaro.sources
apt-get update --error-on=any"
	expect_status 0 "the earlier route's apt-get update"
	in_root "$root" "$(echo "$move" | sed "s|FINGERPRINT|$other_key|g")"
	expect_status 0 "the move with another fingerprint"
	if [ ! -f "$root/etc/apt/keyrings/kelvaro-archive-keyring.asc" ] ||
		! grep -qx "URIs: $url/rotation" "$root/etc/apt/sources.list.d/kelvaro.sources"; then
		fail "the move with another fingerprint changed the board"
	fi
	in_root "$root" "apt-get update --error-on=any"
	expect_status 0 "after the move with another fingerprint, apt-get update --error-on=any"
	in_root "$root" "$(echo "$move" | sed "s|FINGERPRINT|$KELVARO_OLD_KEY|g")"
	expect_status 0 "the move"
	[ ! -e "$root/etc/apt/keyrings/kelvaro-archive-keyring.asc" ] || fail "the move left the old key file"
	grep -qx 'Signed-By: /usr/share/keyrings/kelvaro-archive-keyring.pgp' "$root/etc/apt/sources.list.d/kelvaro.sources" ||
		fail "after the move, kelvaro.sources does not name the keyring package's keyring"
	# The fixture's stanza names its own URL; the board's server is this one.
	in_root "$root" "sed -i 's|^URIs: .*|URIs: $url/rotation|' /etc/apt/sources.list.d/kelvaro.sources"
	follows before "$KELVARO_OLD_KEY 1"
	follows both "$(printf '%s\n' "$KELVARO_OLD_KEY" "$KELVARO_NEW_KEY" | LC_ALL=C sort | tr '\n' ' ')2"
	follows new "$KELVARO_NEW_KEY 3"
	root=$main
fi

# The variants, each published in full at a URL of its own, then spoilt.
# flip FILE [OFFSET]: one byte of FILE changed, at OFFSET (default: the
# middle).
flip() {
	at=${2:-$(($(stat -c %s "$1") / 2))}
	byte=$(od -An -tu1 -j "$at" -N 1 "$1" | tr -d ' ')
	# shellcheck disable=SC2059 # the format is the byte's octal escape
	printf "\\$(printf '%03o' $(((byte + 1) % 256)))" | dd of="$1" bs=1 seek="$at" conv=notrunc 2>/dev/null
}

# Every form of the Packages index apt may fetch, plain, compressed or by
# hash, with one byte changed: in the plain one, kelvaro's version.
publish index
index=$www/index/dists/$dist/main/binary-$arch
cp "$index/Packages" "$work/Packages.good"
for file in "$index"/Packages.* "$index"/by-hash/*/*; do
	flip "$file"
done
at=$(grep -b -m 1 '^Version: ' "$index/Packages" | cut -d: -f1)
flip "$index/Packages" $((at + 9))
[ "$(cmp -l "$work/Packages.good" "$index/Packages" | wc -l)" -eq 1 ] || fail "the spoilt Packages differs in more than one byte"

publish pool
flip "$(find "$www/pool/pool" -name "kelvaro_*_$arch.deb")"

publish unsigned
rm "$www/unsigned/dists/$dist/InRelease" "$www/unsigned/dists/$dist/Release.gpg"

publish_as "$other_key" "$other" "" "" otherkey
cp "$work/key.asc" "$www/otherkey/kelvaro-archive-keyring.asc"
cp "$work/keyring.deb" "$www/otherkey/kelvaro-archive-keyring.deb"

# A Valid-Until must be in the future when signed: a few seconds on, and
# past by the time apt reads it.
expires=$(($(date +%s) + 3))
publish_as "$KELVARO_SIGNING_KEY" "$GNUPGHOME" $((expires - 2 * 86400)) "$expires" expired
publish armv6

# refused DIR STATUS REGEX WHAT: in a root with no lists, the route up to
# its apt update (the keyring package and kelvaro.sources), for $url/DIR,
# then apt-get update: its status and a line of its messages; nothing of DIR
# is then held.
refused() {
	rm -rf "$spare/var/lib/apt/lists"
	mkdir -p "$spare/var/lib/apt/lists/partial"
	in_root "$spare" "$(printf '%s\n' "$route" | sed "s|$url/good|$url/$1|g" | sed '/^sudo apt update$/,$d') && apt-get update"
	expect_status "$2" "$4"
	expect_text "$3" "$4"
}
spare=$work/spare
fresh "$spare"

step "refused: the route, given a fingerprint that is not the key's"
in_root "$spare" "$(printf '%s\n' "$route" | sed "s|$url/good|$url/armv6|g; s|$KELVARO_SIGNING_KEY|$other_key|g")" </dev/null
expect_status 100 "the route with another fingerprint"
expect_text "$E"".*'$url/armv6 $dist InRelease' is not signed" "apt's refusal of a repository whose key was not installed"
[ ! -e "$spare/usr/share/keyrings/kelvaro-archive-keyring.pgp" ] ||
	fail "with another fingerprint, the route installed the keyring"
[ -z "$(installed "$spare")" ] || fail "with another fingerprint, the route installed: $(installed "$spare")"

step "refused: a Packages index with one byte changed"
refused index 100 "$E"'Failed to fetch .*/index/dists/'"$dist"'/main/binary-'"$arch"'/.*Hash Sum mismatch' \
	"one byte of Packages changed"
[ -z "$(lists "$spare" index | grep Packages || :)" ] || fail "apt keeps the spoilt Packages index"

step "refused: a .deb in the pool with one byte changed"
refused pool 0 '^Reading package lists' "the index of the spoilt pool"
in_root "$spare" "apt-get install -y kelvaro"
expect_status 100 "apt-get install of a spoilt .deb"
expect_text "$E"'Failed to fetch .*/pool/pool/main/k/kelvaro/kelvaro_.*_'"$arch"'\.deb +Hash Sum mismatch' \
	"one byte of the .deb changed"
[ -z "$(installed "$spare")" ] || fail "with a spoilt .deb, dpkg installed: $(installed "$spare")"

step "refused: the signatures removed"
refused unsigned 100 "$E"".*'$url/unsigned $dist Release' is not signed" \
	"the repository without signatures"
[ -z "$(lists "$spare" unsigned)" ] || fail "apt keeps indexes of the unsigned repository"

step "refused: signed with another key, with no lists"
refused otherkey 100 "$E"".*'$url/otherkey $dist InRelease' is not signed" "another key"
expect_text "$(echo "$other_key" | cut -c 25-40)" "the refusal names the other key"
[ -z "$(lists "$spare" otherkey)" ] || fail "apt keeps indexes signed by another key"

step "refused: a Valid-Until in the past"
while [ "$(date +%s)" -le "$expires" ]; do sleep 1; done
refused expired 100 "$E"'Release file for '"$url"'/expired/dists/'"$dist"'/InRelease is expired' \
	"a Valid-Until in the past"
[ -z "$(lists "$spare" expired | grep Packages || :)" ] || fail "apt keeps indexes of an expired Release"

if [ "$arch" = armhf ]; then
	step "refused: the armhf package on an ARMv6 board"
	refused armv6 0 '^Reading package lists' "the repository"
	# uname as on a Pi 1, where the package's preinst asks it: over
	# /usr/bin/uname, as apt runs dpkg with a PATH of its own.
	mkdir -p "$spare/usr/local/lib/fake"
	cp "$spare/usr/bin/uname" "$spare/usr/local/lib/fake/uname.real"
	# shellcheck disable=SC2016 # the fake's own script
	printf '#!/bin/sh\n[ "$1" = -m ] && echo armv6l || exec /usr/local/lib/fake/uname.real "$@"\n' \
		>"$spare/usr/local/lib/fake/uname"
	chmod 0755 "$spare/usr/local/lib/fake/uname"
	mount --bind "$spare/usr/local/lib/fake/uname" "$spare/usr/bin/uname"
	in_root "$spare" "apt-get install -y kelvaro"
	umount "$spare/usr/bin/uname"
	expect_status 100 "apt-get install on an ARMv6 board"
	expect_text '^kelvaro: this package is built for ARMv7 \(armhf\), and this is an ARMv6 board \(Pi 1, Zero or Zero W\), where its programs would die of SIGILL\.$' \
		"the preinst's refusal"
	[ -z "$(installed "$spare" | grep kelvaro || :)" ] || fail "on an ARMv6 board, kelvaro is installed"
fi

step "file://: the guide's route from a USB stick, mounted at /mnt"
publish stick
# As the guide copies it onto the stick.
cp -R "$www/stick" "$spare/mnt/kelvaro"
stick=$(route "$source_dir/docs/repository.md" /mnt/kelvaro/kelvaro.sources) ||
	{ echo "docs/repository.md has no sh block that reads /mnt/kelvaro/kelvaro.sources" >&2; exit 1; }
stick=$(echo "$stick" | sed "s|FINGERPRINT|$KELVARO_SIGNING_KEY|g")
in_root "$spare" "$stick" <<END
Y
END
expect_status 0 "the route from the stick"
expect_text "^(Get|Hit):[0-9]+ file:/mnt/kelvaro $dist InRelease" "apt reads the stick's InRelease"
[ "$(installed "$spare")" = "$want" ] || fail "from the stick, installed: '$(installed "$spare")', not '$want'"
if [ -n "$(lists "$spare" stick)" ] || printf '%s\n%s\n' "$out" "$err" | grep -q 'http://'; then
	fail "the route from the stick read the HTTP server"
	show
fi

step "done"
if [ "$failures" -ne 0 ]; then
	echo "$name: $failures checks failed" >&2
	exit 1
fi
echo "ok   $name"
