#!/bin/sh
# SPDX-License-Identifier: ISC
# The root of a board as shipped, made inside tests/apt/root.sh's namespace
# (run there, where the board's programs run under qemu-user): a fresh
# mmdebstrap root, unpacked in ROOT_DIR, on which the project is installed
# the Pi owner's way, as root on the board would: the keyring package and
# kelvaro.sources put in place, apt-get update, apt-get install kelvaro,
# systemctl enable pinhigh@5; then a door controller's user in the group
# turnstile, and a user in no group of the board's. Before that, what
# Raspberry Pi OS has and a Debian root has not: the group gpio, and a user
# of the board in it. The
# repository at REPOSITORY_DIR is seen at the same path inside, so its
# file:// sources line holds.
# usage: shipped_root.sh ROOT_DIR REPOSITORY_DIR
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

# Raspberry Pi OS's image makes the group gpio; its user is put in it as
# the README tells.
inside groupadd --system gpio
inside useradd --create-home --shell /bin/sh owner
inside usermod -aG gpio owner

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
