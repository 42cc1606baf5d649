#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs the lintian of Debian 13 (trixie) on the build's .deb, beside the
# host's own in package_check.sh: the boot unit's place and keys are judged
# by both. Its lintian is fetched once, with `apt-get download` under a
# private apt state, into CACHE_DIR, and run from there with the host's
# Perl modules. It reports itself skipped where it cannot be fetched, and
# fails so under CI. Given DEB files, it runs on those instead, where every
# tag, pedantic and informational ones too, is a failure.
# usage: lintian_trixie_check.sh BUILD_DIR CACHE_DIR [DEB...]
set -eu

build=$1
cache=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

skip() {
	if [ "${CI:-}" = true ]; then
		echo "lintian_trixie FAILED: $1 (a skip is a failure under CI)" >&2
		exit 1
	fi
	echo "lintian_trixie SKIPPED: $1"
	exit 77
}

lintian=$cache/lintian/usr/share/lintian/bin/lintian
# One fetch at a time into the cache.
mkdir -p "$cache"
exec 9>>"$cache/.lock"
flock 9
# fetch: trixie's lintian into the cache. A function, so that the apt
# options it sets as its arguments leave the script's DEBs alone.
fetch() {
	# The host's Debian mirror, with trixie's main as its only suite.
	uri=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | sed -n 1p)
	[ -n "$uri" ] || uri=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | grep -v security | sed -n 1p)
	[ -n "$uri" ] || skip "no Debian mirror in the host's apt sources"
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
		{ cat "$apt/update.log"; skip "apt-get update of trixie failed: Debian's archive cannot be reached"; }
	(cd "$apt/debs" && apt-get "$@" -q download lintian) >"$apt/download.log" 2>&1 ||
		{ cat "$apt/download.log"; skip "apt-get download of trixie's lintian failed"; }
	dpkg-deb -x "$apt/debs"/lintian_*.deb "$cache/lintian"
	rm -rf "$apt"
}
[ -x "$lintian" ] || fetch
exec 9>&-
version=$(perl "$lintian" --version) || { echo "trixie's lintian does not run here" >&2; exit 1; }

as_root=
[ "$(id -u)" -ne 0 ] || as_root=--allow-root
if [ $# -gt 0 ]; then
	for deb in "$@"; do
		perl "$lintian" $as_root -I -E --pedantic "$deb" >"$work/lintian" 2>&1 ||
			{ cat "$work/lintian" >&2; exit 1; }
		[ ! -s "$work/lintian" ] || { cat "$work/lintian" >&2; exit 1; }
		echo "$(basename "$deb"): no tag under $version"
	done
	exit 0
fi
deb=$(sh "$(dirname "$0")/build_deb.sh" "$build" "$work/debs")
perl "$lintian" $as_root --fail-on error,warning --display-info "$deb" >"$work/lintian" 2>&1 ||
	{ cat "$work/lintian" >&2; exit 1; }
if grep -Eq 'binary-has-unneeded-section|hardening-no-|systemd-' "$work/lintian"; then
	cat "$work/lintian" >&2
	exit 1
fi
echo "$(basename "$deb"): clean under $version"
