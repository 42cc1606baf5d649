#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds the package of a cross preset from one source in several places and
# requires the same .deb from each, byte for byte, and lintian clean:
# - a git checkout with no SOURCE_DATE_EPOCH, which takes the last commit's
#   date, and copies at another path and under other umasks given that date;
# - a `git archive` tarball with no SOURCE_DATE_EPOCH, unpacked alone and
#   unpacked inside another git repository, which both take the date of
#   package/changelog's top entry, never the other repository's.
# The source is the tree as it stands, uncommitted changes included.
# usage: reproducible_check.sh SOURCE_DIR PRESET
set -eu

source_dir=$1
preset=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

# The tree as a checkout of its own, with one commit at the source's date.
commit_date=$(git -C "$source_dir" log -1 --format=%ct)
mkdir "$work/checkout"
(cd "$source_dir" && git ls-files -co --exclude-standard -z |
	xargs -0 tar -cf - --) | tar -xf - -C "$work/checkout"
(
	cd "$work/checkout"
	git init -q
	git add -A
	GIT_AUTHOR_DATE="@$commit_date" GIT_COMMITTER_DATE="@$commit_date" \
		git -c user.name=test -c user.email=test@example.org commit -qm snapshot
	git archive --prefix=kelvaro/ -o "$work/kelvaro.tar" HEAD
)

# A repository of another project, whose last commit is much older.
mkdir "$work/other"
(
	cd "$work/other"
	git init -q
	echo other >README
	git add README
	GIT_AUTHOR_DATE=@1000000000 GIT_COMMITTER_DATE=@1000000000 \
		git -c user.name=test -c user.email=test@example.org commit -qm other
	tar -xf "$work/kelvaro.tar"
)

# build NAME TREE UMASK [SOURCE_DATE_EPOCH]: the package, as $work/NAME.deb.
# A TREE that does not exist yet is unpacked from the tarball, under UMASK.
build() {
	log=$work/$1.log
	(
		umask "$3"
		[ -z "${4:-}" ] || export SOURCE_DATE_EPOCH="$4"
		if [ ! -d "$2" ]; then
			mkdir -p "$(dirname "$2")"
			tar --no-same-permissions -xf "$work/kelvaro.tar" -C "$(dirname "$2")"
		fi
		cd "$2" && cmake --preset "$preset" -DBUILD_TESTING=OFF &&
			cmake --build "build/$preset" &&
			cd "build/$preset" && cpack -G DEB -B "$work/$1.out"
	) >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
	mv "$work/$1.out/"*.deb "$work/$1.deb"
}
build checkout "$work/checkout" 022
build longer "$work/elsewhere/a/much/longer/path/kelvaro" 0002 "$commit_date"
build umask077 "$work/umask077/kelvaro" 077 "$commit_date"
build alone "$work/alone/kelvaro" 022
build inside "$work/other/kelvaro" 022

failed=0
same() {
	if ! cmp "$work/$1.deb" "$work/$2.deb"; then
		echo "the .deb built $3 differs" >&2
		failed=1
	fi
}
same checkout longer "at a longer path under umask 0002"
same checkout umask077 "under umask 077"
same alone inside "from the tarball inside another git repository"

# dated NAME EPOCH WHAT: every file in the package carries that date.
dated() {
	expected=$(TZ=UTC date -d "@$2" '+%Y-%m-%d %H:%M:%S')
	dates=$(dpkg-deb --fsys-tarfile "$work/$1.deb" | TZ=UTC tar -tv --full-time |
		awk '{ print $4, $5 }' | sort -u)
	if [ "$dates" != "$expected" ]; then
		echo "the $1 package is dated $dates, not $expected ($3)" >&2
		failed=1
	fi
}
dated checkout "$commit_date" "the last commit"
changelog_date=$(sed -n 's/^ -- .*>  //p' "$source_dir/package/changelog" | head -n 1)
dated alone "$(date -d "$changelog_date" +%s)" "the changelog's top entry"

# The boot unit is in each package, made for the package's /usr.
for name in checkout alone; do
	unit=$(dpkg-deb --fsys-tarfile "$work/$name.deb" |
		tar -xOf - ./usr/lib/systemd/system/pinhigh@.service 2>/dev/null) ||
		{ echo "the $name package has no usr/lib/systemd/system/pinhigh@.service" >&2; failed=1; continue; }
	echo "$unit" | grep -qx 'ExecStart=/usr/bin/pinhigh %i' ||
		{ echo "the $name package's boot unit does not run /usr/bin/pinhigh" >&2; failed=1; }
done

as_root=
[ "$(id -u)" -ne 0 ] || as_root=--allow-root
for name in checkout alone; do
	lintian $as_root --fail-on error,warning "$work/$name.deb" >"$work/lintian" 2>&1 ||
		{ echo "lintian on the $name package:" >&2; cat "$work/lintian" >&2; failed=1; }
done
[ "$failed" -eq 0 ] || exit 1
echo "$(dpkg-deb -f "$work/checkout.deb" Package)_$(dpkg-deb -f "$work/checkout.deb" Version)_$(dpkg-deb -f "$work/checkout.deb" Architecture).deb:" \
	"the same from a checkout, a longer path and umasks 022, 0002 and 077;" \
	"the same from a tarball alone and inside another repository; the boot unit in each; lintian clean"
