#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs install-deps.sh as a user with no root and no sudo, on a machine with
# dpkg and on one without: it must pass when all is there, and otherwise name
# what is missing and the one command to install it as root.
# usage: install_deps_check.sh SOURCE_DIR
set -eu

script=$1/scripts/install-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# A PATH of stubs only: id says an ordinary user, and there is no sudo.
stubs() {
	rm -rf "${work:?}/bin"
	mkdir "$work/bin"
	printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
	for tool in "$@"; do
		printf '#!/bin/sh\nexit 0\n' >"$work/bin/$tool"
	done
	chmod +x "$work/bin/"*
}

# expect NAME STATUS STDOUT STDERR: runs the script for the test task.
expect() {
	status=0
	PATH=$work/bin /bin/sh "$script" test >"$work/out" 2>"$work/err" || status=$?
	if [ "$status" -ne "$2" ] || [ "$(cat "$work/out")" != "$3" ] ||
		[ "$(cat "$work/err")" != "$4" ]; then
		echo "$1: exit $status, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'" >&2
		failed=1
	fi
}

# With dpkg: dpkg-query answers for each package; one may be missing.
with_dpkg() {
	stubs
	cat >"$work/bin/dpkg-query" <<END
#!/bin/sh
for last; do :; done
[ "\$last" = "$1" ] || printf installed
END
	chmod +x "$work/bin/dpkg-query"
}
with_dpkg none
expect "dpkg, all installed" 0 "" ""
with_dpkg lintian
expect "dpkg, lintian missing" 1 "missing: lintian" "Install them as root, then run this again:
  apt-get install --no-install-recommends lintian"

# Without dpkg: the tools themselves stand for their packages.
stubs cmake g++ make arm-linux-gnueabihf-g++ aarch64-linux-gnu-g++ qemu-arm \
	dpkg-architecture groff lintian clang clang-format clang-tidy shellcheck \
	sigrok-cli npm qemu-system-arm cpio
if [ -e /usr/include/gtest/gtest.h ]; then
	expect "no dpkg, all there" 0 "" ""
fi
rm "$work/bin/qemu-arm"
expect "no dpkg, qemu-arm missing" 1 "missing: qemu-user" "Install them as root, then run this again:
  apt-get install --no-install-recommends qemu-user"
exit "$failed"
