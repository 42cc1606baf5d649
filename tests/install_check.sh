#!/bin/sh
# SPDX-License-Identifier: ISC
# Installs a fresh build of a preset with `cmake --install`, into a prefix and
# with DESTDIR, and again after a change of the source once the install
# target has run: each install holds exactly the programs just built, with no
# RUNPATH, and a stripped install into /usr is the package, file for file.
# usage: install_check.sh SOURCE_DIR PRESET OBJCOPY
set -eu

source_dir=$1
preset=$2
objcopy=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
	echo "$*" >&2
	failed=1
}

# A copy of the tree as it stands, so that the test can change a source.
mkdir "$work/source"
(cd "$source_dir" && git ls-files -co --exclude-standard -z |
	xargs -0 tar -cf - --) | tar -xf - -C "$work/source"
build=$work/build
run() {
	"$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
}
run cmake -S "$work/source" --preset "$preset" -B "$build" -DBUILD_TESTING=OFF
run cmake --build "$build"

# code FILE: the code and constants of a program, which an install must not change.
code() {
	if ! "$objcopy" -O binary --only-section=.text --only-section=.rodata "$1" "$work/code"; then
		echo "unreadable: $1" # which matches no other file
		return
	fi
	md5sum <"$work/code"
}
# installed ROOT WHAT [PREFIX]: the programs there are the build tree's, with
# no RUNPATH, the boot unit runs PREFIX's pinhigh (ROOT's by default), and
# pinhigh's page is a link that resolves.
installed() {
	for program in kelvaro pinlow pinhigh; do
		file=$1/bin/$program
		if [ ! -x "$file" ]; then
			fail "$2: no bin/$program"
			continue
		fi
		[ "$(code "$file")" = "$(code "$build/bin/$program")" ] ||
			fail "$2: bin/$program is not the program just built"
		if readelf -dW "$file" | grep -Eq '\((RPATH|RUNPATH)\)'; then
			fail "$2: bin/$program has a RUNPATH"
		fi
	done
	# The boot unit runs the pinhigh of this install.
	unit=$1/lib/systemd/system/pinhigh@.service
	if [ ! -f "$unit" ]; then
		fail "$2: no lib/systemd/system/pinhigh@.service"
	elif ! grep -qx "ExecStart=${3:-$1}/bin/pinhigh %i" "$unit"; then
		fail "$2: the boot unit does not run ${3:-$1}/bin/pinhigh: $(grep '^ExecStart=' "$unit")"
	fi
	# So do the door controller's cycle and its restore, and the cycle's
	# kelvaro.
	for unit in turnstile:kelvaro turnstile-restore:pinhigh; do
		grep -q "^ExecStart=${3:-$1}/bin/${unit#*:} " "$1/lib/systemd/system/${unit%:*}.service" 2>/dev/null ||
			fail "$2: lib/systemd/system/${unit%:*}.service does not run ${3:-$1}/bin/${unit#*:}"
	done
	page=$1/share/man/man1/pinhigh.1.gz
	if ! { [ -L "$page" ] && [ "$(readlink "$page")" = pinlow.1.gz ] && [ -f "$page" ]; }; then
		fail "$2: share/man/man1/pinhigh.1.gz is no link to pinlow.1.gz"
	fi
}
# entries ROOT: each file, link and directory under ROOT with its mode.
entries() {
	(cd "$1" && find . -mindepth 1 -printf '%y %m %p %l\n' | sort)
}

if ! { [ -L "$build/man/pinhigh.1.gz" ] && [ -f "$build/man/pinhigh.1.gz" ]; }; then
	fail "the build tree's man/pinhigh.1.gz is no link to a page"
fi

run cmake --install "$build" --prefix "$work/fresh"
installed "$work/fresh" "a fresh build's cmake --install --prefix"

DESTDIR=$work/destdir run cmake --install "$build" --prefix /opt/kelvaro
installed "$work/destdir/opt/kelvaro" "cmake --install with DESTDIR" /opt/kelvaro
if [ "$(ls -A "$work/destdir")" != opt ] || [ "$(ls -A "$work/destdir/opt")" != kelvaro ]; then
	fail "cmake --install with DESTDIR wrote outside DESTDIR/opt/kelvaro"
fi
[ "$(cd "$work/fresh" && find . | sort)" = "$(cd "$work/destdir/opt/kelvaro" && find . | sort)" ] ||
	fail "cmake --install with DESTDIR and with --prefix installed other files"

# Installed, a program looks for wiringPi only where the system keeps it.
if [ "$preset" = sim ]; then
	"$work/fresh/bin/kelvaro" >/dev/null 2>"$work/loader" || true
	grep -q 'error while loading shared libraries: libwiringPi.so: cannot open shared object file' "$work/loader" ||
		fail "the installed kelvaro ran with no libwiringPi.so installed: $(cat "$work/loader")"
fi

# The package lands in the build tree, and is a stripped install into /usr.
(cd "$build" && cpack -G DEB >"$work/log" 2>&1) || { cat "$work/log" >&2; exit 1; }
set -- "$build"/kelvaro_*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
	echo "cpack left no one .deb in the build tree: $*" >&2
	exit 1
fi
dpkg-deb --extract "$1" "$work/deb"
DESTDIR=$work/stripped run cmake --install "$build" --prefix /usr --strip
entries "$work/stripped" >"$work/stripped.list"
entries "$work/deb" >"$work/deb.list"
diff "$work/stripped.list" "$work/deb.list" >&2 ||
	fail "the install (<) and the package (>) hold other entries"
(cd "$work/deb" && find . -type f) | while read -r file; do
	cmp -s "$work/deb/$file" "$work/stripped/$file" ||
		echo "$file differs between the install and the package" >&2
done >"$work/differ" 2>&1
[ ! -s "$work/differ" ] || { cat "$work/differ" >&2; failed=1; }

# After the install target, a changed source is built and installed, never
# an older link of the programs.
DESTDIR=$work/target run cmake --build "$build" --target install
before=$(code "$build/bin/kelvaro")
sed -i 's/Not enough parameter/Not enough parameters given/' "$work/source/open/kelvaro.cpp"
run cmake --build "$build"
[ "$(code "$build/bin/kelvaro")" != "$before" ] ||
	fail "the changed kelvaro.cpp built the same program"
run cmake --install "$build" --prefix "$work/after"
installed "$work/after" "cmake --install of a changed source after --target install"
exit "$failed"
