#!/bin/sh
# SPDX-License-Identifier: ISC
# The root of a board as shipped, made inside tests/apt/root.sh's namespace
# (run there, where the board's programs run under qemu-user): a fresh
# mmdebstrap root, unpacked in ROOT_DIR, on which the project is installed
# the Pi owner's way, as root on the board would: the keyring package and
# kelvaro.sources put in place, apt-get update, apt-get install kelvaro,
# systemctl enable pinhigh@5; then a door controller's user in the group
# turnstile, and a user in no group of the board's. Before that, what the
# SYSTEM has and a plain Debian root has not:
#   raspios  as Raspberry Pi OS: the group gpio, and a user of the board in it
#   debian   as Debian's own Raspberry Pi image: its raspi-firmware (the
#            package at RASPI_FIRMWARE_DEB, with the CONSOLES it is set to),
#            the guide's lines for it (the commands in GUIDE_SH, run as
#            root), then Debian's kernel (KERNEL_DEB) installed by dpkg,
#            whose hooks run raspi-firmware's; no group gpio
# The repository at REPOSITORY_DIR is seen at the same path inside, so its
# file:// sources line holds.
# usage: shipped_root.sh ROOT_DIR REPOSITORY_DIR [raspios]
#        shipped_root.sh ROOT_DIR REPOSITORY_DIR debian GUIDE_SH RASPI_FIRMWARE_DEB KERNEL_DEB CONSOLES
set -eu

root=$1
repository=$2

# apt and the maintainer scripts want /proc and /dev.
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mkdir -p "$root$repository"
mount --bind "$repository" "$root$repository"
inside() {
	chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
		DEBIAN_FRONTEND=noninteractive "$@"
}

case ${3:-raspios} in
raspios)
	# Raspberry Pi OS's image makes the group gpio; its user is put in it
	# as the README tells.
	inside groupadd --system gpio
	inside useradd --create-home --shell /bin/sh owner
	inside usermod -aG gpio owner
	;;
debian)
	mkdir -p "$root/tmp/debian"
	cp "$4" "$5" "$6" "$root/tmp/debian/"
	firmware=/tmp/debian/$(basename "$5")
	kernel=/tmp/debian/$(basename "$6")
	inside apt-get -q update
	inside apt-get -q -y install "$firmware"
	# The image's consoles, in the package's own file of settings.
	echo "CONSOLES=\"$7\"" >>"$root/etc/default/raspi-firmware"
	# The guide's lines, before the kernel's install that writes them.
	inside sh -ex "/tmp/debian/$(basename "$4")"
	# What raspi-firmware wrote without a kernel, if anything, goes: the
	# kernel's install writes it again.
	rm -f "$root/boot/firmware/config.txt" "$root/boot/firmware/cmdline.txt"
	# The image's initramfs-tools, which would build the initrd under
	# qemu-user for minutes, stood for by a package that provides its name
	# and an initrd file made before the kernel's hooks look for it.
	release=$(dpkg-deb -f "$6" Package | sed 's/^linux-image-//')
	mkdir -p "$root/tmp/debian/initramfs/DEBIAN"
	printf 'Package: initramfs-stand-in\nVersion: 1\nArchitecture: all\nProvides: linux-initramfs-tool\nMaintainer: the test <test@example.org>\nDescription: stands for initramfs-tools\n' \
		>"$root/tmp/debian/initramfs/DEBIAN/control"
	dpkg-deb --root-owner-group -b "$root/tmp/debian/initramfs" "$root/tmp/debian/initramfs-stand-in.deb" >/dev/null
	: >"$root/boot/initrd.img-$release"
	inside apt-get -q -y install /tmp/debian/initramfs-stand-in.deb "$kernel"
	rm -rf "$root/tmp/debian"
	;;
esac

# The Pi owner's route.
inside dpkg -i "$repository/kelvaro-archive-keyring.deb"
cp "$repository/kelvaro.sources" "$root/etc/apt/sources.list.d/"
chmod 0644 "$root/etc/apt/sources.list.d/kelvaro.sources"
inside apt-get -q update
inside apt-get -q -y install kelvaro
inside systemctl enable pinhigh@5
# The door controller's user, put in the package's group as the guide
# tells, and a user in neither group.
inside useradd --create-home --shell /bin/sh controller
inside usermod -aG turnstile controller
inside useradd --create-home --shell /bin/sh stranger

umount "$root$repository"
(cd "$root" && rmdir -p "${repository#/}" 2>/dev/null) || true
umount -l "$root/dev"
umount "$root/proc"
