#!/bin/sh
# SPDX-License-Identifier: ISC
# The lintian of Debian 13 (trixie), fetched once with `apt-get download`
# under a private apt state into CACHE_DIR, which every case that runs it
# shares; it runs from there with the host's Perl modules. Prints the path
# of its lintian program. Exits 77, with the reason on stderr, where it
# cannot be fetched. One caller fetches at a time.
# usage: lintian_trixie.sh CACHE_DIR
set -eu

[ $# -eq 1 ] || { echo "usage: lintian_trixie.sh CACHE_DIR" >&2; exit 2; }
mkdir -p "$1"
cache=$(cd "$1" && pwd)
cannot() {
	echo "$1" >&2
	exit 77
}

lintian=$cache/lintian/usr/share/lintian/bin/lintian
exec 9>>"$cache/.lock"
flock 9
if [ ! -x "$lintian" ]; then
	# The host's Debian mirror, with trixie's main as its only suite.
	uri=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | sed -n 1p)
	[ -n "$uri" ] || uri=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | grep -v security | sed -n 1p)
	[ -n "$uri" ] || cannot "no Debian mirror in the host's apt sources"
	apt=$cache/apt
	rm -rf "$apt" "$cache/lintian"
	mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/sources.list.d" "$apt/debs"
	: >"$apt/status"
	: >"$apt/sources.list"
	printf 'Types: deb\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
		"$uri" >"$apt/sources.list.d/trixie.sources"
	set -- -o Dir::State="$apt" -o Dir::State::Lists="$apt/lists" \
		-o Dir::State::status="$apt/status" -o Dir::Cache="$apt" \
		-o Dir::Cache::Archives="$apt/archives" \
		-o Dir::Etc::SourceList="$apt/sources.list" \
		-o Dir::Etc::SourceParts="$apt/sources.list.d" \
		-o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)"
	apt-get "$@" -q update >"$apt/update.log" 2>&1 ||
		{ cat "$apt/update.log" >&2; cannot "apt-get update of trixie failed: Debian's archive cannot be reached"; }
	(cd "$apt/debs" && apt-get "$@" -q download lintian) >"$apt/download.log" 2>&1 ||
		{ cat "$apt/download.log" >&2; cannot "apt-get download of trixie's lintian failed"; }
	dpkg-deb -x "$apt/debs"/lintian_*.deb "$cache/lintian.new"
	mv "$cache/lintian.new" "$cache/lintian"
	rm -rf "$apt"
fi
echo "$lintian"
