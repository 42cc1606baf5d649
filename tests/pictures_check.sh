#!/bin/sh
# SPDX-License-Identifier: ISC
# The guide's pictures. The cycle drawn from its committed recording is the
# committed picture, byte for byte, and a fresh recording made the same way
# draws the same but for its times. The wiring picture's pin labels are
# simboard's. Every picture, with the suite's waveforms and a hostile one
# drawn too, is well-formed XML that a real renderer turns into a PNG of
# the picture's size that is not blank. Exits 77 (skipped) where a tool is
# missing, except under CI, where that fails.
# usage: pictures_check.sh SOURCE_DIR BIN_DIR
set -eu

source_dir=$1
bin=$2
images=$source_dir/docs/images
for tool in xmllint rsvg-convert pngtopnm ppmhist; do
	command -v "$tool" >/dev/null 2>&1 && continue
	if [ "${CI:-}" = true ]; then
		echo "pictures FAILED: no $tool (a skip is a failure under CI)" >&2
		exit 1
	fi
	echo "pictures SKIPPED: no $tool (scripts/install-deps.sh test)"
	exit 77
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
	echo "$*" >&2
	failed=1
}

# The cycle, redrawn from the committed recording as the script draws it.
mkdir "$work/redrawn"
if ! sh "$source_dir/scripts/draw-cycle.sh" "$bin" "$work/redrawn" "$images/cycle.vcd" 2>"$work/err" ||
	[ -s "$work/err" ] || ! cmp -s "$work/redrawn/cycle.svg" "$images/cycle.svg"; then
	fail "docs/images/cycle.svg is not what simboard wave --svg draws from docs/images/cycle.vcd:"
	cat "$work/err" >&2
	diff "$images/cycle.svg" "$work/redrawn/cycle.svg" >&2 || true
fi

# A fresh cycle, recorded as the committed one was, with every time label
# made one.
mkdir "$work/fresh"
sh "$source_dir/scripts/draw-cycle.sh" "$bin" "$work/fresh"
untimed() {
	sed -e 's/\(<text class="time"[^>]*>\)[^<]*</\1…</' \
		-e '/^<desc/s/[0-9][0-9.]* \(&#181;s\|[fpnm]*s\)/…/g' "$1"
}
untimed "$images/cycle.svg" >"$work/committed.untimed"
untimed "$work/fresh/cycle.svg" >"$work/fresh.untimed"
if ! cmp -s "$work/committed.untimed" "$work/fresh.untimed"; then
	fail "a fresh cycle draws other than docs/images/cycle.svg, times aside:"
	diff "$work/committed.untimed" "$work/fresh.untimed" >&2 || true
fi
grep -q 'class="time"' "$work/fresh.untimed" || fail "the cycle's picture has no time label"

# The cycle's description names its wires and says what the pulse line's
# LOW means.
xmllint --xpath 'string(/*[local-name()="svg"]/*[local-name()="title"])' "$images/cycle.svg" >"$work/title" 2>/dev/null || true
[ "$(cat "$work/title")" = "Timing diagram of pin4, pin5 and pin6" ] ||
	fail "the cycle's title is '$(cat "$work/title")'"
xmllint --xpath 'string(/*[local-name()="svg"]/*[local-name()="desc"])' "$images/cycle.svg" >"$work/desc" 2>/dev/null || true
for said in ' pin4: LOW, HIGH at ' ' pin5: HIGH, LOW at ' ' pin6: not known, LOW at ' \
	'LOW on pin5: the pulse line, open: the turnstile turns.'; do
	grep -qF -- "$said" "$work/desc" || fail "the cycle's description does not say '$said': $(cat "$work/desc")"
done

# The wiring picture's labels: each of kelvaro's lines, in its order of
# parameters, with the BCM line and header pin that simboard show gives
# after a cycle on 4 5 6.
export SIMBOARD_STATE="$work/board.state"
unset SIMBOARD_TRACE SIMBOARD_INPUT SIMBOARD_READ_NS SIMBOARD_SETUP SIMBOARD_VCD
SIMBOARD_INPUT=6=1 "$bin/kelvaro" 4 5 6 || true
"$bin/simboard" show | sed 's/^\([0-9]*\) [A-Z]* [A-Z]*  \(BCM[0-9]*\)  header \([0-9]*\)  .*/\1 \2 \3/' >"$work/shown"
n=$(xmllint --xpath 'count(//*[@class="pin"])' "$images/wiring.svg")
[ "$n" -eq 3 ] || fail "docs/images/wiring.svg has $n pin labels, not 3"
: >"$work/labelled"
i=1
while [ "$i" -le "$n" ]; do
	# A string comes out with a newline after it.
	xmllint --xpath "string((//*[@class=\"pin\"])[$i])" "$images/wiring.svg" >>"$work/labelled"
	i=$((i + 1))
done
printf '%s\n' 'latch 4' 'pulse 5' 'sense 6' >"$work/roles"
sed -n 's/^\([a-z]*\) · wiringPi \([0-9]*\) · .*/\1 \2/p' "$work/labelled" >"$work/labelled.roles"
cmp -s "$work/roles" "$work/labelled.roles" ||
	fail "the wiring picture's lines are not latch 4, pulse 5, sense 6: $(cat "$work/labelled")"
sed -n 's/^[a-z]* · wiringPi \([0-9]*\) · \(BCM[0-9]*\) · header \([0-9]*\)$/\1 \2 \3/p' "$work/labelled" >"$work/labelled.places"
cmp -s "$work/shown" "$work/labelled.places" ||
	fail "the wiring picture's pin labels ($(cat "$work/labelled")) are not simboard show's ($(cat "$work/shown"))"
# The header drawn holds the three pins and the ground and 3.3 V the README
# names.
for pin in 16 17 18 20 22; do
	[ "$(xmllint --xpath "count(//*[local-name()=\"text\"][.=\"$pin\"])" "$images/wiring.svg")" -eq 1 ] ||
		fail "the wiring picture's header has no pin $pin"
done

# A hostile waveform's names come back, parsed, as the text drawing shows
# them, and no element of theirs reaches the picture.
hostile=$source_dir/tests/waveforms/hostile.vcd
"$bin/simboard" wave --svg "$hostile" >"$work/hostile.svg"
"$bin/simboard" wave "$hostile" | sed '$d' | sed 's/  *[x_‾\\/]*$//' >"$work/hostile.names"
: >"$work/hostile.parsed"
i=1
while [ "$i" -le "$(wc -l <"$work/hostile.names")" ]; do
	xmllint --xpath "string((//*[local-name()=\"g\"][@font-size=\"14\"]/*[local-name()=\"text\"])[$i])" \
		"$work/hostile.svg" >>"$work/hostile.parsed" || true
	i=$((i + 1))
done
cmp -s "$work/hostile.names" "$work/hostile.parsed" || {
	fail "the hostile waveform's names parse back other than the text shows them:"
	diff "$work/hostile.names" "$work/hostile.parsed" >&2 || true
}
elements=$(xmllint --xpath '//*' "$work/hostile.svg" 2>/dev/null | grep -o '<[a-z][a-z]*' | sort -u | tr '\n' ' ')
[ "$elements" = "<desc <g <line <path <rect <svg <text <title " ] ||
	fail "the hostile waveform's picture holds elements other than the drawing's own: $elements"

# Every picture renders: well-formed, a PNG of the picture's own size, and
# neither blank nor nearly so: at least 1% of it is ink, far from white.
for waveform in "$source_dir"/tests/waveforms/*.vcd; do
	name=$(basename "$waveform" .vcd)
	"$bin/simboard" wave --svg "$waveform" >"$work/$name.svg" ||
		fail "simboard wave --svg could not draw tests/waveforms/$name.vcd"
done
for svg in "$images/cycle.svg" "$images/wiring.svg" "$work"/*.svg; do
	name=$(basename "$svg")
	if ! xmllint --noout "$svg" 2>"$work/err"; then
		fail "$name is not well-formed: $(cat "$work/err")"
		continue
	fi
	# A screen reader takes it as one picture, with its title and what it
	# shows.
	for part in title desc; do
		said=$(xmllint --xpath "string(/*[local-name()=\"svg\"]/*[local-name()=\"$part\"])" "$svg" 2>/dev/null || true)
		[ -n "$said" ] || fail "$name has no $part"
	done
	[ "$(xmllint --xpath 'string(/*/@role)' "$svg" 2>/dev/null)" = img ] ||
		fail "$name is not role=\"img\""
	width=$(xmllint --xpath 'string(/*/@width)' "$svg")
	height=$(xmllint --xpath 'string(/*/@height)' "$svg")
	png=$work/$name.png
	if ! rsvg-convert "$svg" -o "$png" 2>"$work/err" || [ -s "$work/err" ]; then
		fail "rsvg-convert could not render $name: $(cat "$work/err")"
		continue
	fi
	# The width and height of a PNG are its bytes 16-23, big-endian.
	size=$(od -An -tu1 -j16 -N8 "$png" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }')
	[ "$size" = "$width $height" ] || fail "$name renders at $size, not $width $height"
	pngtopnm "$png" 2>/dev/null | ppmhist -noheader >"$work/colours"
	ink=$(awk -v total=$((width * height)) '$4 < 128 { ink += $5 } END { print (ink * 100 >= total) ? "yes" : "no: " ink " of " total }' "$work/colours")
	[ "$ink" = yes ] || fail "$name renders nearly blank ($ink pixels are ink)"
	[ "$(wc -l <"$work/colours")" -ge 3 ] || fail "$name renders in fewer than three colours"
done

[ "$failed" -eq 0 ] || exit 1
echo "pictures: ok"
