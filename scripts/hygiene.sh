#!/bin/sh
# SPDX-License-Identifier: ISC
# Style and static checks: clang-format, clang-tidy and shellcheck on every
# source and script. Needs the sim build's compile_commands.json.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ -f build/sim/compile_commands.json ] || cmake --preset sim >/dev/null

files() {
	git ls-files -- "$@"
}

echo "clang-format"
files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run -Werror

# Findings go to stdout; stderr only counts the warnings of system headers.
echo "clang-tidy (about half a minute)"
jobs=$(nproc)
files '*.cpp' ':!fuzz/*' |
	xargs -P "$jobs" -n 1 clang-tidy -p build/sim --quiet 2>/dev/null
files 'fuzz/*.cpp' |
	xargs -P "$jobs" -I '{}' clang-tidy --quiet '{}' -- -std=c++17 -Icommon -Isimboard 2>/dev/null

# A log is never a source (.gitignore); one committed by hand is a stray.
echo "stray files"
strays=$(files '*.log')
[ -z "$strays" ] || { echo "committed logs: $strays" >&2; exit 1; }

echo "shellcheck"
files '*.sh' .ci/run | xargs shellcheck
echo "hygiene: ok"
