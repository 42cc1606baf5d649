#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs the lintian of Debian 13 (trixie) on the build's .deb, beside the
# host's own in package_check.sh: the boot unit's place and keys are judged
# by both. Its lintian is fetched once into CACHE_DIR, which every build's
# case shares (lintian_trixie.sh). It reports itself skipped where it cannot
# be fetched, and fails so under CI. Given DEB files, it runs on those
# instead, where every tag, pedantic and informational ones too, is a
# failure.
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

status=0
lintian=$(sh "$(dirname "$0")/lintian_trixie.sh" "$cache" 2>"$work/fetch.err") || status=$?
[ "$status" -ne 77 ] || { cat "$work/fetch.err"; skip "$(tail -n 1 "$work/fetch.err")"; }
[ "$status" -eq 0 ] || { cat "$work/fetch.err" >&2; exit 1; }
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
