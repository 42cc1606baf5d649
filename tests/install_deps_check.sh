#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs install-deps.sh on a PATH of stand-ins: as a user with no sudo, with a
# sudo that would ask for a password, with one that needs none, and as root;
# on a machine with dpkg and on one without. With all there it does nothing;
# otherwise it names what is missing and either lists what apt-get will
# install, with the download, before it installs, or prints the one command
# to run as root and stops, never prompting; that command runs whole as root
# with sudo in front of it too. A publisher's task asks for
# scripts/repository.sh's tools alone, which the test kit holds too.
# usage: install_deps_check.sh SOURCE_DIR
set -eu

script=$1/scripts/install-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# stubs UID TOOL...: a PATH of the basic tools, where id says UID and each
# TOOL succeeds. Every call of apt-get and sudo is logged.
stubs() {
	rm -rf "${work:?}/bin" "$work/calls"
	mkdir "$work/bin"
	for tool in awk cat env fold grep sed tr; do
		ln -s "$(command -v "$tool")" "$work/bin/$tool"
	done
	printf '#!/bin/sh\nexit 0\n' >"$work/bin/true"
	printf '#!/bin/sh\necho %s\n' "$1" >"$work/bin/id"
	shift
	for tool in "$@"; do
		printf '#!/bin/sh\nexit 0\n' >"$work/bin/$tool"
	done
	# apt-get as Debian 12's prints a plan of two packages for lintian.
	cat >"$work/bin/apt-get" <<END
#!/bin/sh
echo "apt-get \$*" >>"$work/calls"
case "\$*" in
*-s\ install*) printf 'NOTE: This is only a simulation!\nInst lintian (2.116.3 Debian:12/stable [all])\nInst libfile-basedir-perl (0.09-2 Debian:12/stable [all])\nConf lintian (2.116.3 Debian:12/stable [all])\n' ;;
*--print-uris*) printf "'http://archive/l.deb' lintian_2.116.3_all.deb 1116432 SHA256:aa\n'http://archive/f.deb' libfile-basedir-perl_0.09-2_all.deb 14908 SHA256:bb\n" ;;
*install\ -y*) echo "Reading package lists..." ;;
esac
END
	(cd "$work/bin" && chmod +x id true apt-get "$@")
}
# sudo_stub needs|works: a sudo that would ask for a password, or one that
# needs none and runs the command; either logs a prompt it would show.
sudo_stub() {
	cat >"$work/bin/sudo" <<END
#!/bin/sh
echo "sudo \$*" >>"$work/calls"
[ "\$1" = -n ] || { echo "[sudo] password for user:" >>"$work/calls"; exit 1; }
END
	case $1 in
	needs) printf 'echo "sudo: a password is required" >&2\nexit 1\n' ;;
	works) printf 'shift\nexec "$@"\n' ;;
	esac >>"$work/bin/sudo"
	chmod +x "$work/bin/sudo"
}

# expect NAME STATUS STDOUT STDERR [CALLS]: runs the script for $task.
task="test"
expect() {
	status=0
	rm -f "$work/calls"
	PATH=$work/bin /bin/sh "$script" "$task" >"$work/out" 2>"$work/err" || status=$?
	calls=$(cat "$work/calls" 2>/dev/null || true)
	if [ "$status" -ne "$2" ] || [ "$(cat "$work/out")" != "$3" ] ||
		[ "$(cat "$work/err")" != "$4" ] || [ "$calls" != "${5:-}" ]; then
		echo "$1: exit $status" >&2
		echo "stdout: $(cat "$work/out")" >&2
		echo "stderr: $(cat "$work/err")" >&2
		echo "calls: $calls" >&2
		failed=1
	fi
}

# With dpkg: dpkg-query answers for each package; one, PACKAGE, may be
# missing, or in STATUS.
# with_dpkg UID PACKAGE [STATUS]
with_dpkg() {
	stubs "$1"
	cat >"$work/bin/dpkg-query" <<END
#!/bin/sh
for last; do :; done
[ "\$last" = "$2" ] || { printf installed; exit 0; }
printf '%s' '${3:-}'
END
	chmod +x "$work/bin/dpkg-query"
}
root_command="Install them as root, then run this again:
  sh -c 'apt-get update && apt-get install -y --no-install-recommends lintian'"
plan="missing: lintian
apt-get will install 2 packages, a download of 1 MB:
  lintian libfile-basedir-perl
Reading package lists..."
install="apt-get update -qq
apt-get -s install --no-install-recommends lintian
apt-get -qq --print-uris install --no-install-recommends lintian
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends lintian"

with_dpkg 1000 none
expect "dpkg, all installed" 0 "" ""
with_dpkg 1000 lintian
expect "no sudo, lintian missing" 1 "missing: lintian" "$root_command"
# A package that waits for another's trigger while a dpkg run goes on, as
# man-db does whenever anything with a man page is being installed, is
# there; one that is half there is not.
for status in triggers-pending triggers-awaited; do
	with_dpkg 1000 lintian "$status"
	expect "dpkg, lintian $status" 0 "" ""
done
for status in unpacked half-configured half-installed config-files not-installed; do
	with_dpkg 1000 lintian "$status"
	expect "no sudo, lintian $status" 1 "missing: lintian" "$root_command"
done
sudo_stub needs
expect "a sudo that needs a password" 1 "missing: lintian" \
	"sudo would ask for a password, or this user may not use it.
$root_command" "sudo -n true"
sudo_stub works
expect "a sudo that needs none" 0 "$plan" "" "sudo -n true
sudo -n env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get update -qq
$(echo "$install" | sed -n 1p)
$(echo "$install" | sed -n 2,3p)
sudo -n env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends lintian
$(echo "$install" | sed -n 4p)"
with_dpkg 0 lintian
sudo_stub needs
expect "root, with a sudo that needs a password" 0 "$plan" "" "$install"

# Without dpkg: the tools themselves stand for their packages.
stubs 1000 cmake g++ make man git arm-linux-gnueabihf-g++ aarch64-linux-gnu-g++ \
	qemu-arm dpkg-architecture groff lintian clang clang-format clang-tidy \
	shellcheck sigrok-cli gtkwave iverilog npm qemu-system-arm cpio systemd-analyze \
	mmdebstrap arch-test qemu-arm-static apt-ftparchive python3 \
	gpg gpgv xz rsync rsvg-convert pngtopnm xmllint cmark-gfm fdtput
rm "$work/bin/apt-get"
if [ -e /usr/include/gtest/gtest.h ] &&
	[ -e /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ]; then
	expect "no dpkg, all there" 0 "" ""
fi
rm "$work/bin/qemu-arm"
expect "no dpkg, qemu-arm missing" 1 "missing: qemu-user" "Install them as root, then run this again:
  sh -c 'apt-get update && apt-get install -y --no-install-recommends qemu-user'"
# try.sh ends by pointing at the man pages, so it needs man.
rm "$work/bin/man"
task="try"
expect "no dpkg, try, man missing" 1 "missing: man-db" "Install them as root, then run this again:
  sh -c 'apt-get update && apt-get install -y --no-install-recommends man-db'"
# The packages are cross builds alone.
task="package"
rm "$work/bin/aarch64-linux-gnu-g++"
expect "no dpkg, package, the arm64 compiler missing" 1 "missing: g++-aarch64-linux-gnu" "Install them as root, then run this again:
  sh -c 'apt-get update && apt-get install -y --no-install-recommends g++-aarch64-linux-gnu'"

# A publisher's machine: scripts/repository.sh's tools and the cross builds,
# and nothing of the test kit.
stubs 1000 cmake make arm-linux-gnueabihf-g++ aarch64-linux-gnu-g++ git dpkg-architecture \
	apt-ftparchive gpg gpgv xz
task="publish"
expect "no dpkg, publish, all there" 0 "" ""
rm "$work/bin/apt-ftparchive"
expect "no dpkg, publish, apt-ftparchive missing" 1 "missing: apt-utils" "Install them as root, then run this again:
  sh -c 'apt-get update && apt-get install -y --no-install-recommends apt-utils'"
# The test kit holds the publisher's, since the suite publishes too.
eval "$(sed -n '/^build_packages=/,/^bench_packages=/p' "$script")"
# shellcheck disable=SC2154 # set by the eval
for package in $publish_packages; do
	echo " $test_packages " | tr '\n\t' '  ' | grep -q " $package " || {
		echo "install-deps.sh test lacks $package, which publish installs" >&2
		failed=1
	}
done

# The printed command is one that root's shell runs whole, with sudo in front
# too: here a sudo that runs it as root, where apt-get logs who ran it.
with_dpkg 1000 lintian
command=$(PATH=$work/bin /bin/sh "$script" test 2>&1 | sed -n 's/^  //p')
cat >"$work/bin/sudo" <<END
#!/bin/sh
exec env FAKE_UID=0 "\$@"
END
cat >"$work/bin/apt-get" <<END
#!/bin/sh
echo "apt-get \$* as \${FAKE_UID:-1000}" >>"$work/calls"
END
chmod +x "$work/bin/sudo" "$work/bin/apt-get"
ln -s "$(command -v sh)" "$work/bin/sh"
rm -f "$work/calls"
PATH=$work/bin /bin/sh -c "sudo $command"
calls=$(cat "$work/calls")
if [ "$calls" != "apt-get update as 0
apt-get install -y --no-install-recommends lintian as 0" ]; then
	echo "sudo and the printed command ($command) ran: $calls" >&2
	failed=1
fi
exit "$failed"
