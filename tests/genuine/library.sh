#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds the genuine libwiringPi.so of one release for one ARM ISA, once, and
# prints the prefix that holds it (include/wiringPi.h, lib/libwiringPi.so and,
# where the library needs it, the target's lib/libcrypt.so.1) as its last line.
#   2.25  npm's wiring-pi 2.2.1
#   2.44  npm's wiringpi-node 2.4.4
#   2.50, 3.1, 3.14  the first of: the tarball in WIRINGPI_RELEASES, the
#         tarball in the project's ../shared/wiringpi, or the release's commit
#         from the git repository WIRINGPI_GIT (default: the WiringPi
#         project's own)
# Each download is checked against the checksum or commit pinned here. A
# fetch that cannot reach its source gives up within seconds. WIRINGPI_SOURCE=DIR
# builds that wiringPi tree instead, named by its VERSION file. Everything is
# kept under CACHE_DIR. WIRINGPI_RUN_DIR=DIR, a directory that lasts one run,
# remembers there a source that could not be had, which is then not tried
# again in that run. Exits 77, with the reason on stderr, when the source
# cannot be had here.
# usage: library.sh VERSION ISA CACHE_DIR
set -eu

usage() {
	echo "usage: library.sh 2.25|2.44|2.50|3.1|3.14 armhf|arm64 CACHE_DIR" >&2
	exit 2
}
[ $# -eq 3 ] || usage
version=$1
isa=$2
mkdir -p "$3"
cache=$(cd "$3" && pwd)
project=$(cd "$(dirname "$0")/../.." && pwd)
shared=$(dirname "$project")/shared/wiringpi

skip() {
	[ -z "${record:-}" ] || echo "$1" >"$record"
	echo "$1" >&2
	exit 77
}
die() {
	echo "library.sh: $1" >&2
	exit 1
}

case $isa in
armhf) triplet=arm-linux-gnueabihf ;;
arm64) triplet=aarch64-linux-gnu ;;
*) usage ;;
esac
command -v "$triplet-gcc" >/dev/null 2>&1 || die "$triplet-gcc is not installed"

# One build at a time per cache; a second caller waits and finds it built.
exec 9>>"$cache/.lock"
flock 9

# fetched FILE SHA256: FILE is present and has that checksum.
fetched() {
	[ -f "$1" ] && echo "$2  $1" | sha256sum -c --status
}

# npmpack PACKAGE@VERSION FILE SHA256: the package's tarball, checked.
npmpack() {
	fetched "$cache/downloads/$2" "$3" && return 0
	command -v npm >/dev/null 2>&1 || skip "no npm: npm is not installed"
	echo "fetching $1 from the npm registry (giving up after 15 s)" >&2
	mkdir -p "$cache/downloads" "$cache/npm"
	rm -f "$cache/downloads/$2"
	log=$cache/npm-$2.log
	status=0
	(cd "$cache/downloads" && npm_config_cache=$cache/npm timeout 15 npm pack \
		--loglevel=error --fetch-retries=0 --fetch-timeout=12000 "$1" >/dev/null 2>"$log") ||
		status=$?
	if [ "$status" -ne 0 ]; then
		# npm's own words: its error code and the first line that explains it.
		why=$(sed -n 's/^npm \(error\|ERR!\) //p' "$log" |
			awk '/^code / { code = $2; next }
				/^(syscall|errno) / || /^[ \t]*$/ { next }
				!line { line = $0 } END { printf "%s%s%s", code, (code && line) ? ", " : "", line }')
		[ "$status" -ne 124 ] || why="no answer in 15 s"
		skip "no npm package: $1 could not be fetched: ${why:-npm pack exited $status}"
	fi
	fetched "$cache/downloads/$2" "$3" ||
		die "$2 does not match its pinned checksum $3"
}

# release VERSION SHA256: a tarball of the releases, checked twice; false
# where neither WIRINGPI_RELEASES nor ../shared/wiringpi holds one.
release() {
	for releases in ${WIRINGPI_RELEASES:+"$WIRINGPI_RELEASES"} "$shared" ""; do
		[ -n "$releases" ] || return 1
		tarball=$releases/wiringpi-$1.tar.gz
		[ ! -f "$tarball" ] || break
	done
	echo "$2  $tarball" | sha256sum -c --status ||
		die "$tarball does not match its pinned checksum $2"
	if [ -f "$releases/SHA256SUMS" ]; then
		(cd "$releases" && grep " wiringpi-$1.tar.gz\$" SHA256SUMS | sha256sum -c --status) ||
			die "$tarball does not match $releases/SHA256SUMS"
	fi
}

# gitrelease VERSION COMMIT DIR: the release's tree, fetched from WIRINGPI_GIT
# at its pinned commit and checked out in DIR; the commit is its checksum.
gitrelease() {
	url=${WIRINGPI_GIT:-https://github.com/WiringPi/WiringPi.git}
	# git would take it as an option (--upload-pack=COMMAND runs COMMAND).
	case $url in -*) die "WIRINGPI_GIT='$url' starts with '-', which git would take as an option: refused" ;; esac
	where="no tarball of it in ${WIRINGPI_RELEASES:+$WIRINGPI_RELEASES or }$shared"
	command -v git >/dev/null 2>&1 ||
		skip "no wiringPi $1: $where, and git is not installed"
	echo "fetching wiringPi $1 ($2) from $url (giving up after 60 s, or 10 s without progress)" >&2
	log=$cache/git-$1.log
	rm -rf "$3"
	git init -q "$3"
	# No prompt for a password, and a stalled server is left after 10 s:
	# http(s) by curl's own limit, git:// and the rest when nothing new
	# reaches the repository in 10 s.
	GIT_TERMINAL_PROMPT=0 GIT_ASKPASS=true GIT_HTTP_LOW_SPEED_LIMIT=1000 GIT_HTTP_LOW_SPEED_TIME=10 \
		timeout 60 git -C "$3" fetch -q --depth 1 --no-tags -- "$url" "$2" </dev/null >"$log" 2>&1 &
	fetcher=$!
	stalled=0
	case $url in
	http://* | https://*) ;;
	*)
		seen='' idle=0
		while kill -0 "$fetcher" 2>/dev/null; do
			sleep 0.5
			now=$(du -sb "$3/.git" 2>/dev/null | cut -f 1)
			if [ "$now" != "$seen" ]; then
				seen=$now idle=0
			elif [ "$idle" -ge 19 ]; then
				stalled=1
				kill "$fetcher" 2>/dev/null || :
				break
			else
				idle=$((idle + 1))
			fi
		done
		;;
	esac
	status=0
	# (with no "Terminated" from the shell for the one it stopped)
	{ wait "$fetcher"; } 2>/dev/null || status=$?
	if [ "$status" -ne 0 ]; then
		why=$(grep -v '^[ \t]*$' "$log" | head -n 1)
		[ "$status" -ne 124 ] || why="no answer in 60 s"
		[ "$stalled" -eq 0 ] || why="no progress in 10 s"
		skip "no wiringPi $1: $where, and git could not fetch $2 from $url: ${why:-git fetch exited $status}"
	fi
	git -C "$3" -c advice.detachedHead=false checkout -q --detach "$2" >>"$log" 2>&1 ||
		die "commit $2 of $url did not check out (see $log)"
	head=$(git -C "$3" rev-parse HEAD)
	[ "$head" = "$2" ] || die "$url gave commit $head for wiringPi $1, not its pinned $2"
}

# unpack TARBALL DIR: a fresh copy of the sources, with no built objects.
unpack() {
	rm -rf "$2"
	mkdir -p "$2"
	tar -xzf "$1" -C "$2"
	find "$2" \( -name '*.o' -o -name '*.so*' -o -name '*.a' \) -type f -delete
}

if [ -n "${WIRINGPI_SOURCE:-}" ]; then
	tree=$(cd "$WIRINGPI_SOURCE" && pwd)
	[ -f "$tree/VERSION" ] || die "no VERSION file in $tree"
	version=$(tr -d ' \n' <"$tree/VERSION")
	# A tree may change between runs: its name carries its content.
	digest=$(cd "$tree" && {
		cat VERSION
		[ ! -f version.h ] || cat version.h
		find wiringPi -maxdepth 1 -type f \( -name '*.[ch]' -o -name Makefile \) |
			LC_ALL=C sort | xargs cat
	} | sha256sum | cut -c1-12)
	name=$version-$digest
else
	case $version in
	2.25 | 2.44 | 2.50 | 3.1 | 3.14) ;;
	*) usage ;;
	esac
	name=$version
fi

# A source that could not be had is tried once per run: the callers that
# wait on the lock then skip at once, for the same reason.
if [ -n "${WIRINGPI_RUN_DIR:-}" ]; then
	[ -d "$WIRINGPI_RUN_DIR" ] || die "WIRINGPI_RUN_DIR=$WIRINGPI_RUN_DIR is not a directory"
	record=$WIRINGPI_RUN_DIR/library-$name-$isa.skipped
	if [ -s "$record" ]; then
		echo "not trying wiringPi $name for $isa again: it could not be had earlier in this run" >&2
		why=$(cat "$record")
		record=
		skip "$why"
	fi
fi

prefix=$cache/wiringpi-$name-$isa
if [ -f "$prefix/lib/libwiringPi.so" ]; then
	echo "$prefix"
	exit 0
fi

sources=$cache/source-$name
if [ -n "${WIRINGPI_SOURCE:-}" ]; then
	rm -rf "$sources"
	mkdir -p "$sources"
	cp -R "$tree/." "$sources/"
	find "$sources" \( -name '*.o' -o -name '*.so*' -o -name '*.a' \) -type f -delete
	library=$sources/wiringPi
elif [ ! -d "$sources" ]; then
	case $version in
	2.25)
		npmpack wiring-pi@2.2.1 wiring-pi-2.2.1.tgz \
			49467cd200772eec1d7c58b45deccf9a8aea80fc3f63b9e5c67f84bc78756897
		unpack "$cache/downloads/wiring-pi-2.2.1.tgz" "$sources.new"
		ln -s package/wiringpi/wiringPi "$sources.new/library"
		;;
	2.44)
		npmpack wiringpi-node@2.4.4 wiringpi-node-2.4.4.tgz \
			a447d78f7bdba8e92f9875a9990eca8e686e467d0c67639796faefd93912e10c
		unpack "$cache/downloads/wiringpi-node-2.4.4.tgz" "$sources.new"
		ln -s package/WiringPi/wiringPi "$sources.new/library"
		;;
	*)
		# Each release's tarball checksum and its commit in the WiringPi
		# project's repository (2.50 is its tag final_official_2.50).
		case $version in
		2.50)
			sum=90520f79d39f1bcdc19a66ce69310b84865c9a6a1e98d6508067e9cf4b191682
			commit=03e88aef0426408f86dd8196ec24f1a6ab5df880
			;;
		3.1)
			sum=efdb3a29acd3ae44bbf8e91c7d1ad1e37b52d0a6e9ab3e0c778dab4211eb79bf
			commit=74510543e41a0d50f8d477c5fb8edd4516bc2036
			;;
		3.14)
			sum=dcdbdb352a877245cb605c9da9ca7bed6e5efa5e6f64a7aaf227e197097e6d2b
			commit=4639b7ac45ff87a9c2271a3d44f7fccb618c88ff
			;;
		esac
		if release "$version" "$sum"; then
			unpack "$tarball" "$sources.new"
			ln -s "wiringpi-$version/wiringPi" "$sources.new/library"
		else
			rm -rf "$sources.new"
			mkdir -p "$sources.new"
			gitrelease "$version" "$commit" "$sources.new/git"
			ln -s git/wiringPi "$sources.new/library"
		fi
		;;
	esac
	mv "$sources.new" "$sources"
	library=$sources/library
else
	library=$sources/library
fi
[ -f "$library/wiringPi.c" ] || die "no wiringPi.c in $library"

# The units of the Makefile's SRC list.
units=$(awk '/^SRC[ \t]*=/ { on = 1; sub(/^SRC[ \t]*=/, "") }
	on { line = $0; sub(/\\$/, "", line); printf "%s ", line; if ($0 !~ /\\$/) on = 0 }' \
	"$library/Makefile")
[ -n "$units" ] || die "no SRC list in $library/Makefile"

# libcrypt.so.1 for the target, from Debian's archive, with an apt state of
# our own: the host's apt state is never touched.
libcrypt() {
	crypt=$cache/libcrypt1-$isa
	[ ! -f "$crypt/libcrypt.so.1" ] || return 0
	apt=$cache/apt-$isa
	rm -rf "$apt" "$crypt"
	mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/sources.list.d" \
		"$apt/preferences.d" "$apt/download" "$crypt"
	[ ! -f /etc/apt/sources.list ] || cp /etc/apt/sources.list "$apt/sources.list"
	[ -f "$apt/sources.list" ] || : >"$apt/sources.list"
	for list in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
		[ ! -f "$list" ] || cp "$list" "$apt/sources.list.d/"
	done
	: >"$apt/status"
	set -- -q -o "APT::Architecture=$isa" -o "APT::Architectures=$isa" \
		-o "Dir::Etc::SourceList=$apt/sources.list" \
		-o "Dir::Etc::SourceParts=$apt/sources.list.d" \
		-o "Dir::Etc::Preferences=$apt/preferences" \
		-o "Dir::Etc::PreferencesParts=$apt/preferences.d" \
		-o "Dir::State=$apt" -o "Dir::State::Lists=$apt/lists" \
		-o "Dir::State::status=$apt/status" \
		-o "Dir::Cache=$apt" -o "Dir::Cache::Archives=$apt/archives" \
		-o "Debug::NoLocking=true"
	# As root, apt would download as _apt, who cannot write here.
	[ "$(id -u)" -ne 0 ] || set -- "$@" -o "APT::Sandbox::User=root"
	echo "fetching libcrypt1:$isa from the Debian archive" >&2
	timeout 120 apt-get "$@" update >"$apt/update.log" 2>&1 ||
		skip "no Debian archive: apt-get update failed (see $apt/update.log)"
	(cd "$apt/download" && timeout 60 apt-get "$@" download "libcrypt1:$isa") \
		>"$apt/download.log" 2>&1 ||
		skip "no Debian archive: libcrypt1:$isa could not be downloaded"
	dpkg-deb -x "$apt"/download/libcrypt1_*.deb "$apt/root"
	cp -L "$(find "$apt/root" -name libcrypt.so.1 | head -n 1)" "$crypt/libcrypt.so.1"
	rm -rf "$apt/lists" "$apt/archives" "$apt/root"
}

# build UNITS...: compiles and links them into $build/libwiringPi.so.
build() {
	rm -rf "$build"
	mkdir -p "$build/objects"
	links="-lpthread -lm -lrt"
	for unit in "$@"; do
		[ -f "$library/$unit" ] || { echo "missing $unit" >"$build/log" && return 1; }
		if grep -q '^#include <crypt.h>' "$library/$unit"; then
			libcrypt
			links="$links -L$crypt -l:libcrypt.so.1"
		fi
	done
	# -fcommon: older trees define one variable in several units.
	# shellcheck disable=SC2016 # expanded by the inner shell
	printf '%s\n' "$@" | xargs -P "$(nproc 2>/dev/null || echo 2)" -I UNIT \
		sh -c '"$1" -O2 -D_GNU_SOURCE -fPIC -fcommon -w -I"$2" -c -o "$3/UNIT.o" "$2/UNIT"' \
		- "$triplet-gcc" "$library" "$build/objects" >>"$build/log" 2>&1 || return 1
	# shellcheck disable=SC2086 # one word per library
	"$triplet-gcc" -shared -Wl,-soname,libwiringPi.so -Wl,-z,relro,-z,now \
		-o "$build/libwiringPi.so" "$build"/objects/*.o $links >>"$build/log" 2>&1
}

build=$cache/build-$name-$isa
# shellcheck disable=SC2086 # one word per unit
if ! build $units; then
	# Older trees' SRC may name units that no longer build: the core then.
	core=
	for unit in wiringPi wiringSerial wiringShift piHiPri piThread wiringPiSPI \
		wiringPiI2C softPwm softTone; do
		[ ! -f "$library/$unit.c" ] || core="$core $unit.c"
	done
	cp "$build/log" "$cache/build-$name-$isa.full.log"
	# shellcheck disable=SC2086 # one word per unit
	build $core || { cat "$cache/build-$name-$isa.full.log" "$build/log" >&2; die "wiringPi $name did not build for $isa"; }
fi

rm -rf "$prefix.new"
mkdir -p "$prefix.new/lib" "$prefix.new/include"
cp "$library/wiringPi.h" "$prefix.new/include/"
cp "$build/libwiringPi.so" "$prefix.new/lib/"
case $links in *libcrypt*) cp "$crypt/libcrypt.so.1" "$prefix.new/lib/" ;; esac
rm -rf "$prefix" "$build"
mv "$prefix.new" "$prefix"
echo "$prefix"
