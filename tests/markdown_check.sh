#!/bin/sh
# SPDX-License-Identifier: ISC
# Renders the README and the guide (docs/*.md) with a CommonMark renderer,
# GitHub's flavour, and checks what a reader would see: every block written
# as code, fenced or indented, comes out as a code block, never as the text
# of a list item or a paragraph; no diagram's line drawing comes out as text;
# every picture a page shows is a file of the tree, every picture of
# docs/images is shown, and the README's first screen shows the wiring. Exits 77 (skipped)
# where a tool is missing, except under CI, where that fails.
# usage: markdown_check.sh SOURCE_DIR [FILE.md...]
set -eu

source_dir=$1
shift
for tool in cmark-gfm xmllint; do
	command -v "$tool" >/dev/null 2>&1 && continue
	if [ "${CI:-}" = true ]; then
		echo "markdown FAILED: no $tool (a skip is a failure under CI)" >&2
		exit 1
	fi
	echo "markdown SKIPPED: no $tool (scripts/install-deps.sh test)"
	exit 77
done
if [ $# -eq 0 ]; then
	set -- "$source_dir/README.md"
	for page in "$source_dir"/docs/*.md "$source_dir"/*.md; do
		[ -f "$page" ] && [ "$page" != "$source_dir/README.md" ] && set -- "$@" "$page"
	done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/shown"
failed=0
fail() {
	echo "$*" >&2
	failed=1
}

# The lines that draw: overlines and box drawing.
drawing='[‾─│┌┐└┘├┤┬┴┼═║]'
for page in "$@"; do
	name=${page#"$source_dir"/}
	cmark-gfm -e table -e strikethrough -e autolink -t xml "$page" >"$work/page.xml"
	# The first line of each block its writer meant as code: a fence's, or
	# that of a run indented four spaces or more after a blank line.
	awk '
		fence != "" {
			if ($0 ~ "^ *" fence "[`~]*[ \t]*$") fence = ""
			else if (want && $0 ~ /[^ ]/) { print NR ": " $0; want = 0 }
			next
		}
		match($0, /^ *(```+|~~~+)/) {
			fence = substr($0, RSTART, RLENGTH); sub(/^ */, "", fence); want = 1; blank = 0; next
		}
		/^    +[^ ]/ && blank { print NR ": " $0 }
		{ blank = $0 !~ /[^ \t]/ }
	' "$page" | sed 's/^\([0-9]*\): *\(.*\)$/\1 \2/' >"$work/meant"
	# Every line of every code block, as it reads.
	xmllint --xpath '//*[local-name()="code_block"]' "$work/page.xml" 2>/dev/null |
		sed 's/<code_block[^>]*>//; s/<\/code_block>//; s/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&amp;/\&/g; s/^ *//' >"$work/code" || true
	while read -r line text; do
		grep -Fqx -- "$text" "$work/code" ||
			fail "$name:$line: a block written as code is not rendered as one (in a list item or a paragraph?): $text"
	done <"$work/meant"
	# No text outside code is a diagram's line drawing.
	xmllint --xpath '//*[local-name()="text"]' "$work/page.xml" 2>/dev/null |
		grep "$drawing" >"$work/drawn" || true
	[ ! -s "$work/drawn" ] ||
		fail "$name: a diagram is rendered as text: $(sed -n 1p "$work/drawn")"
	# Each picture shown is a file beside the page.
	count=$(xmllint --xpath 'count(//*[local-name()="image"])' "$work/page.xml")
	i=1
	while [ "$i" -le "$count" ]; do
		target=$(xmllint --xpath "string((//*[local-name()=\"image\"])[$i]/@destination)" "$work/page.xml")
		case $target in
		http:* | https:*) fail "$name: a picture from outside the tree: $target" ;;
		*)
			[ -f "$(dirname "$page")/$target" ] || fail "$name: no picture $target"
			# Where it lies in the tree, for the check below.
			(cd "$(dirname "$page")/$(dirname "$target")" 2>/dev/null &&
				echo "]($(pwd)/${target##*/})") |
				sed "s|]($source_dir/|](|" >>"$work/shown" || true
			;;
		esac
		i=$((i + 1))
	done
done

# The README's first screen shows the wiring.
readme=$source_dir/README.md
if [ -f "$source_dir/docs/images/wiring.svg" ] && [ "$1" = "$readme" ]; then
	if ! sed -n 1,30p "$readme" | grep -Fq '](docs/images/wiring.svg)' ||
		! grep -Fqx '](docs/images/wiring.svg)' "$work/shown"; then
		fail "the README's first 30 lines show no wiring picture"
	fi
fi

# Every picture of the guide's is on some page.
for picture in "$source_dir"/docs/images/*.svg; do
	[ -f "$picture" ] || continue
	picture=docs/images/${picture##*/}
	grep -Fq "]($picture)" "$work/shown" ||
		fail "no page shows $picture"
done

[ "$failed" -eq 0 ] || exit 1
echo "markdown: ok"
