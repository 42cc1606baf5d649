#!/bin/sh
# SPDX-License-Identifier: ISC
# The releases that have no tarball in reach come from git: library.sh, alone
# in a tree with no ../shared beside it, fetches 2.50, 3.1 and 3.14 at their
# pinned commits from WIRINGPI_GIT, builds them, and uses its cache the second
# time. Without WIRINGPI_GIT the repository is the bare copy in
# ../shared/wiringpi, copied here since it is read-only, or else the
# library's default, the WiringPi project's own. Where the project's
# tarballs are in reach, each of their files must be the fetched commit's.
# A tarball in reach comes before git, and WIRINGPI_RELEASES first.
# Exits 77 (skipped), saying why, when git cannot reach the repository.
# A failure found stays one: a repository with only the tag 3.1 fails, never
# skips. "releases" checks the releases alone.
# usage: git_check.sh SOURCE_DIR WORK_DIR armhf|arm64 [releases]
set -eu

[ $# -eq 3 ] || { [ $# -eq 4 ] && [ "$4" = releases ]; } ||
	{ echo "usage: git_check.sh SOURCE_DIR WORK_DIR armhf|arm64 [releases]" >&2; exit 2; }
source_dir=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
isa=$3
shared=$(dirname "$source_dir")/shared/wiringpi

skip() {
	# A failure already found stays a failure.
	if [ "$failed" -ne 0 ]; then
		echo "genuine git route FAILED, and then could not go on: $1" >&2
		exit 1
	fi
	if [ "${CI:-}" = true ]; then
		echo "genuine git route FAILED: skipped, which CI does not allow: $1" >&2
		exit 1
	fi
	echo "genuine git route SKIPPED: $1"
	exit 77
}
failed=0
fail() {
	echo "FAILED: $1" >&2
	failed=1
	bad=1
}

unset WIRINGPI_RELEASES WIRINGPI_SOURCE
if [ -z "${WIRINGPI_GIT:-}" ] && [ -d "$shared/WiringPi.git" ]; then
	if [ ! -d "$work/WiringPi.git" ]; then
		rm -rf "$work/WiringPi.git.new"
		cp -R "$shared/WiringPi.git" "$work/WiringPi.git.new"
		chmod -R u+w "$work/WiringPi.git.new"
		# Its refs are all packed, and git knows no repository without refs/.
		mkdir -p "$work/WiringPi.git.new/refs"
		mv "$work/WiringPi.git.new" "$work/WiringPi.git"
	fi
	WIRINGPI_GIT=file://$work/WiringPi.git
	export WIRINGPI_GIT
fi

# The script alone, as in a clone with nothing beside it.
tree=$work/tree
rm -rf "$tree"
mkdir -p "$tree/project/tests/genuine"
cp "$source_dir/tests/genuine/library.sh" "$tree/project/tests/genuine/"
cache=$work/cache

url=${WIRINGPI_GIT:-https://github.com/WiringPi/WiringPi.git}
# git would take it as an option (--upload-pack=COMMAND runs COMMAND).
case $url in
-*)
	echo "FAILED: WIRINGPI_GIT='$url' starts with '-', which git would take as an option: refused" >&2
	exit 1
	;;
esac
for release in 2.50:final_official_2.50:03e88aef0426408f86dd8196ec24f1a6ab5df880 \
	3.1:3.1:74510543e41a0d50f8d477c5fb8edd4516bc2036 \
	3.14:3.14:4639b7ac45ff87a9c2271a3d44f7fccb618c88ff; do
	version=${release%%:*}
	tag=${release#*:}
	tag=${tag%:*}
	commit=${release##*:}
	bad=0
	# Fetched afresh each run; the target's libcrypt.so.1 is kept.
	rm -rf "$cache/source-$version" "$cache/wiringpi-$version-$isa"
	for run in fetch cached; do
		status=0
		sh "$tree/project/tests/genuine/library.sh" "$version" "$isa" "$cache" \
			>"$work/$version.out" 2>"$work/$version.err" || status=$?
		if [ "$status" -eq 77 ]; then
			cat "$work/$version.err"
			skip "$(tail -n 1 "$work/$version.err")"
		fi
		if [ "$status" -ne 0 ]; then
			cat "$work/$version.err" >&2
			fail "$version ($run): library.sh exited $status"
			continue 2
		fi
		prefix=$(tail -n 1 "$work/$version.out")
		[ "$prefix" = "$cache/wiringpi-$version-$isa" ] ||
			fail "$version ($run): the prefix is '$prefix'"
		for file in lib/libwiringPi.so include/wiringPi.h; do
			[ -f "$prefix/$file" ] || fail "$version ($run): no $file in $prefix"
		done
		fetching="fetching wiringPi $version ($commit) from $url"
		case $run in
		fetch)
			grep -qxF "$fetching (giving up after 60 s, or 10 s without progress)" "$work/$version.err" ||
				{ cat "$work/$version.err" >&2; fail "$version: not fetched with git: no '$fetching'"; }
			;;
		cached)
			! grep -q '^fetching' "$work/$version.err" ||
				{ cat "$work/$version.err" >&2; fail "$version: fetched again, not taken from the cache"; }
			;;
		esac
	done
	head=$(git -C "$cache/source-$version/git" rev-parse HEAD 2>/dev/null || echo none)
	[ "$head" = "$commit" ] || fail "$version: the checkout is at $head, not $commit"

	# The pinned commit is the release's tag (peeled, if it is annotated).
	tagged=$(GIT_TERMINAL_PROMPT=0 timeout 60 git ls-remote -- "$url" "refs/tags/$tag" "refs/tags/$tag^{}" |
		sort -k 2 | tail -n 1 | cut -f 1)
	[ "$tagged" = "$commit" ] || fail "$version: the tag $tag of $url is at '$tagged', not $commit"

	# Where the tarball is in reach, the commit holds each of its files.
	if [ -f "$shared/wiringpi-$version.tar.gz" ]; then
		rm -rf "$work/tarball"
		mkdir -p "$work/tarball"
		tar -xzf "$shared/wiringpi-$version.tar.gz" -C "$work/tarball"
		files=$(cd "$work/tarball/wiringpi-$version" && find . -type f | wc -l)
		[ "$files" -gt 0 ] || fail "$version: the tarball holds no file"
		differ=$(cd "$work/tarball/wiringpi-$version" && find . -type f | while read -r file; do
			cmp -s "$file" "$cache/source-$version/git/$file" || echo "$file"
		done)
		rm -rf "$work/tarball"
		if [ -n "$differ" ]; then
			fail "$version: the commit differs from the tarball in: $differ"
		else
			echo "$version: commit $commit holds the tarball's $files files"
		fi
	fi
	[ "$bad" -ne 0 ] ||
		echo "$version: fetched from git at $commit (tag $tag), built for $isa, then taken from the cache"
done
[ "$#" -eq 3 ] || exit "$failed"

# The order: a tarball in WIRINGPI_RELEASES, then in ../shared/wiringpi, then
# git. A tarball that does not match its checksum shows which was taken.
mkdir -p "$tree/shared/wiringpi" "$work/releases"
echo "not wiringPi" >"$tree/shared/wiringpi/wiringpi-3.14.tar.gz"
echo "not wiringPi" >"$work/releases/wiringpi-3.14.tar.gz"
for order in "$work/releases:WIRINGPI_RELEASES=$work/releases" \
	"$tree/shared/wiringpi:WIRINGPI_RELEASES=$work/releases-none"; do
	dir=${order%%:*}
	rm -rf "$work/cache-order"
	status=0
	env "${order#*:}" sh "$tree/project/tests/genuine/library.sh" 3.14 "$isa" "$work/cache-order" \
		>/dev/null 2>"$work/order.err" || status=$?
	expected="library.sh: $dir/wiringpi-3.14.tar.gz does not match its pinned checksum dcdbdb352a877245cb605c9da9ca7bed6e5efa5e6f64a7aaf227e197097e6d2b"
	[ "$status:$(tail -n 1 "$work/order.err")" = "1:$expected" ] ||
		fail "with ${order#*:} and a tarball in $tree/shared/wiringpi: exit $status, '$(tail -n 1 "$work/order.err")', not '$expected'"
done
[ "$failed" -ne 0 ] || echo "order: WIRINGPI_RELEASES, then ../shared/wiringpi, then git"
rm -rf "$tree/shared" "$work/releases" "$work/cache-order"

# A repository with only the tag 3.1 (and what it holds, 2.50's commit among
# it): 2.50's tag check fails, and 3.14 cannot be fetched after. That ends
# failed, never skipped, and 2.50 is not said to be fetched from its tag.
only=$work/only-3.1
rm -rf "$only" "$only.git"
git init -q --bare "$only.git"
GIT_TERMINAL_PROMPT=0 timeout 60 git -C "$only.git" fetch -q --no-tags -- "$url" refs/tags/3.1:refs/tags/3.1 </dev/null ||
	fail "only 3.1: the tag 3.1 could not be fetched from $url"
mkdir -p "$only/cache"
[ ! -d "$cache/libcrypt1-$isa" ] || cp -R "$cache/libcrypt1-$isa" "$only/cache/"
status=0
CI='' WIRINGPI_GIT=file://$only.git sh "$source_dir/tests/genuine/git_check.sh" "$source_dir" "$only" "$isa" releases \
	>"$only.out" 2>"$only.err" || status=$?
tag250="FAILED: 2.50: the tag final_official_2.50 of file://$only.git is at '', not 03e88aef0426408f86dd8196ec24f1a6ab5df880"
last="genuine git route FAILED, and then could not go on: no wiringPi 3.14: "
if [ "$status" -eq 1 ] && grep -qxF "$tag250" "$only.err" &&
	tail -n 1 "$only.err" | grep -qF "$last" && ! grep -q '^2\.50: fetched' "$only.out"; then
	echo "only 3.1: failed, not skipped: $(tail -n 1 "$only.err")"
else
	cat "$only.out" "$only.err" >&2
	fail "only 3.1: exit $status; expected 1, with '$tag250', then '$last...', and no '2.50: fetched'"
fi
rm -rf "$only" "$only.git" "$only.out" "$only.err"
exit "$failed"
