#!/bin/sh
# SPDX-License-Identifier: ISC
# Renders the README and the guide (docs/*.md) with a CommonMark renderer,
# GitHub's flavour, and checks what a reader would see: every block written
# as code, fenced or indented, comes out as a code block, never as the text
# of a list item or a paragraph; no diagram's line drawing comes out as text;
# every picture a page shows is a file of the tree, every picture of
# docs/images is shown, and the README's first screen shows the wiring, the
# route as one numbered list of five steps with each step's commands a block
# inside it, and the try script and the suite (the command CI runs) as
# blocks of their own. Every relative link and anchor of the tree's pages
# resolves, and, given a build tree, every one of the guide that its .deb
# installs under /usr/share/doc/kelvaro. Exits 77 (skipped) where a tool is
# missing, except under CI, where that fails.
# usage: markdown_check.sh SOURCE_DIR [--deb BUILD_DIR] [FILE.md...]
set -eu

source_dir=$1
shift
build=
if [ "${1:-}" = --deb ]; then
	build=$2
	shift 2
fi
tools="cmark-gfm xmllint"
[ -z "$build" ] || tools="$tools cpack dpkg-deb"
for tool in $tools; do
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

# The README's first screen, before its first section: the route as one
# numbered list of five steps, the commands of steps 1 and 4 each a block
# inside its step, and the try script and the suite as blocks of their own.
if [ "$1" = "$readme" ]; then
	cmark-gfm -e table -e strikethrough -e autolink -t xml "$readme" >"$work/readme.xml"
	lead='/*/*[following-sibling::*[local-name()="heading"][@level="2"]]'
	route="${lead}[local-name()=\"list\"][@type=\"ordered\"]"
	lists=$(xmllint --xpath "count($route)" "$work/readme.xml")
	steps=$(xmllint --xpath "count($route/*[local-name()=\"item\"])" "$work/readme.xml")
	if [ "$lists" -ne 1 ] || [ "$steps" -ne 5 ]; then
		fail "the README's route renders as $lists numbered lists of $steps steps in all, not one of five (a block not indented into its step?)"
	fi
	for step in 1 4; do
		[ "$(xmllint --xpath "count($route/*[local-name()=\"item\"][$step]//*[local-name()=\"code_block\"])" "$work/readme.xml")" -ge 1 ] ||
			fail "the README's step $step has no block of its commands inside it"
	done
	suite=$(sed -n 's/^exec //p' "$source_dir/.ci/run" 2>/dev/null)
	[ -n "$suite" ] || fail ".ci/run execs no command"
	for command in scripts/try.sh "$suite"; do
		[ "$(xmllint --xpath "count(${lead}[local-name()=\"code_block\"][normalize-space(.)=\"$command\"])" "$work/readme.xml")" -eq 1 ] ||
			fail "the README's first screen has no block of its own that is '$command'"
	done
fi

# slugs PAGE: the anchors of PAGE's headings, as GitHub makes them: lower
# case, punctuation dropped, each space a hyphen, a repeat numbered.
slugs() {
	LC_ALL=C awk '
		/^ *(```|~~~)/ { fence = !fence; next }
		fence { next }
		/^#+ / {
			text = $0; sub(/^#+ +/, "", text); sub(/ +#+ *$/, "", text)
			text = tolower(text); gsub(/[^a-z0-9 _-]/, "", text); gsub(/ /, "-", text)
			n = seen[text]++
			print (n ? text "-" n : text)
		}' "$1"
}
# links ROOT PAGE...: every relative link of each page leads to a file or a
# directory, and its anchor, if any, to a heading of the page it names.
links() {
	root=$1
	shift
	for page in "$@"; do
		name=${page#"$root"/}
		cmark-gfm -e table -e strikethrough -e autolink -t xml "$page" |
			xmllint --xpath '//*[local-name()="link"]/@destination' - 2>/dev/null |
			grep -o 'destination="[^"]*"' | sed 's/^destination="//; s/"$//; s/&amp;/\&/g' >"$work/links" || true
		while IFS= read -r link; do
			case $link in
			[a-z]*:*) continue ;;
			esac
			path=${link%%#*}
			target=$page
			[ -z "$path" ] || target=$(dirname "$page")/$path
			if [ ! -e "$target" ]; then
				fail "$name: a link to $link, and there is no $path"
				continue
			fi
			case $link in
			*#*) ;;
			*) continue ;;
			esac
			anchor=${link#*#}
			case $target in
			*.md) slugs "$target" | grep -qxF -- "$anchor" ||
				fail "$name: a link to $link, and ${path:-the page} has no heading #$anchor" ;;
			*) fail "$name: a link to $link, an anchor in what is not a page" ;;
			esac
		done <"$work/links"
	done
}
links "$source_dir" "$@"

# The guide as the package installs it, from the .deb that cpack makes of
# the build tree.
if [ -n "$build" ]; then
	if ! (cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1); then
		cat "$work/cpack.log" >&2
		fail "cpack could not make the package of $build"
	else
		for deb in "$work"/deb/*.deb; do
			dpkg-deb --extract "$deb" "$work/root"
		done
		doc=$work/root/usr/share/doc/kelvaro
		find "$doc" -name '*.md' | LC_ALL=C sort >"$work/installed"
		[ -s "$work/installed" ] || fail "the package installs no page under /usr/share/doc/kelvaro"
		# shellcheck disable=SC2046 # one word per page; the paths have no blank
		links "$work/root" $(cat "$work/installed")
	fi
fi

[ "$failed" -eq 0 ] || exit 1
echo "markdown: ok"
