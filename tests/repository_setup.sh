#!/bin/sh
# SPDX-License-Identifier: ISC
# The repository fixture: runs scripts/repository.sh once, in a fresh copy of
# the tree with no ../shared beside it, into BUILD_DIR/repository, signed with
# a throwaway key. What it leaves, for the cases that need the fixture:
#   BUILD_DIR/repository/            the repository (dists/, pool/), with
#     kelvaro-archive-keyring.asc    its public key,
#     kelvaro-archive-keyring.deb    the keyring package (version 1), and
#     kelvaro.sources                URIs: file://BUILD_DIR/repository
#   BUILD_DIR/repository.env         a shell file to source, which sets:
#     KELVARO_REPOSITORY_DIR         that directory
#     GNUPGHOME                      the throwaway keyring (BUILD_DIR/repository-gnupg)
#     KELVARO_SIGNING_KEY            the key's fingerprint
#     KELVARO_REPOSITORY_SCRIPT      scripts/repository.sh in the copy, to run again
#     KELVARO_REPOSITORY_PACKAGES    the pool's kelvaro and wiringpi files, by path
#                                    (not the keyring, which each run makes)
#     WIRINGPI_GIT, WIRINGPI_CACHE   where the wiringpi source came from, and its cache
# To serve it at another URL, run it again with the same GNUPGHOME into a
# directory of your own: KELVARO_REPOSITORY_URL=http://127.0.0.1:PORT
# "$KELVARO_REPOSITORY_SCRIPT" DIR $KELVARO_REPOSITORY_PACKAGES [NEWER.deb...]
# (or rewrite the URIs: line; kelvaro.sources is not signed).
# The wiringpi source is WIRINGPI_GIT, or else a copy of ../shared's bare
# WiringPi.git. Exits 77 (skipped), saying why, where it has neither, or
# where that or Debian's archive cannot be reached (scripts/repository.sh
# exits 69); under CI that fails.
# usage: repository_setup.sh SOURCE_DIR BUILD_DIR
set -eu

[ $# -eq 2 ] || { echo "usage: repository_setup.sh SOURCE_DIR BUILD_DIR" >&2; exit 2; }
source_dir=$(cd "$1" && pwd)
mkdir -p "$2"
build=$(cd "$2" && pwd)
shared=$(dirname "$source_dir")/shared/wiringpi

skip() {
	if [ "${CI:-}" = true ]; then
		echo "repository FAILED: skipped, which CI does not allow: $1" >&2
		exit 1
	fi
	echo "repository SKIPPED: $1"
	exit 77
}

repo=$build/repository
gnupg=$build/repository-gnupg
cache=$build/repository-cache
rm -rf "$repo" "$gnupg" "$build/repository.env" "$build/repository-source"
mkdir -p "$cache"

if [ -z "${WIRINGPI_GIT:-}" ]; then
	[ -d "$shared/WiringPi.git" ] ||
		skip "no WIRINGPI_GIT and no $shared/WiringPi.git to build wiringpi from"
	if [ ! -d "$cache/WiringPi.git" ]; then
		rm -rf "$cache/WiringPi.git.new"
		cp -R "$shared/WiringPi.git" "$cache/WiringPi.git.new"
		chmod -R u+w "$cache/WiringPi.git.new"
		# Its refs are all packed, and git knows no repository without refs/.
		mkdir -p "$cache/WiringPi.git.new/refs"
		mv "$cache/WiringPi.git.new" "$cache/WiringPi.git"
	fi
	WIRINGPI_GIT=file://$cache/WiringPi.git
fi
WIRINGPI_CACHE=$cache/wiringpi
export WIRINGPI_GIT WIRINGPI_CACHE

# A copy of the tree, as a fresh clone has it, with nothing beside it.
clone=$build/repository-source/kelvaro
mkdir -p "$clone"
(cd "$source_dir" && git ls-files -co --exclude-standard -z |
	xargs -0 tar -cf - --) | tar -xf - -C "$clone"

# A throwaway key, made for this run.
mkdir -m 0700 "$gnupg"
GNUPGHOME=$gnupg gpg --batch --passphrase '' --quick-generate-key \
	"kelvaro test archive <test@example.org>" ed25519 sign never >"$build/repository-key.log" 2>&1 ||
	{ cat "$build/repository-key.log" >&2; echo "gpg could not make a key" >&2; exit 1; }
key=$(GNUPGHOME=$gnupg gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')

status=0
GNUPGHOME=$gnupg KELVARO_SIGNING_KEY=$key KELVARO_REPOSITORY_URL=file://$repo \
	"$clone/scripts/repository.sh" "$repo" >"$build/repository.log" 2>&1 || status=$?
# 69: the wiringPi source or Debian's archive could not be reached.
if [ "$status" -eq 69 ]; then
	cat "$build/repository.log"
	skip "$(tail -n 1 "$build/repository.log")"
fi
if [ "$status" -ne 0 ]; then
	cat "$build/repository.log" >&2
	echo "scripts/repository.sh exited $status" >&2
	exit 1
fi
packages=$(cd "$repo" && find pool -type f ! -name 'kelvaro-archive-keyring_*' | LC_ALL=C sort |
	sed "s|^|$repo/|" | tr '\n' ' ')
cat >"$build/repository.env" <<END
KELVARO_REPOSITORY_DIR='$repo'
GNUPGHOME='$gnupg'
KELVARO_SIGNING_KEY='$key'
KELVARO_REPOSITORY_SCRIPT='$clone/scripts/repository.sh'
KELVARO_REPOSITORY_PACKAGES='${packages% }'
WIRINGPI_GIT='$WIRINGPI_GIT'
WIRINGPI_CACHE='$WIRINGPI_CACHE'
export KELVARO_REPOSITORY_DIR GNUPGHOME KELVARO_SIGNING_KEY KELVARO_REPOSITORY_SCRIPT
export KELVARO_REPOSITORY_PACKAGES WIRINGPI_GIT WIRINGPI_CACHE
END
cat "$build/repository.log"
echo "repository in $repo, signed with $key from $gnupg"
