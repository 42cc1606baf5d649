#!/bin/sh
# SPDX-License-Identifier: ISC
# The guide's pictures. The cycle drawn from its committed recording is the
# committed picture, byte for byte, and a fresh recording made the same way
# draws the same but for its times. The wiring picture's pin labels are
# simboard's. Every picture, with the suite's waveforms and a hostile one
# drawn too, is well-formed XML that a real renderer turns into a PNG of
# the picture's size that is not blank. The wiring picture's ground joins
# header 20 to each driver and to the pull-down, and a screen reader is
# given its title and description. Exits 77 (skipped) where a tool is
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

# The README's caption gives the times at which the latch (pin4) goes LOW
# and then HIGH in the committed picture: the labels of the steps where the
# recording changes it, each step a timestamp.
awk '/^\$var / && $5 == "pin4" { id = $4 } /^#/ { step++ } id != "" && ($0 == "0" id || $0 == "1" id) { print step, substr($0, 1, 1) }' \
	"$images/cycle.vcd" >"$work/latch.steps"
if [ "$(cut -d' ' -f2 "$work/latch.steps" | tr -d '\n')" != 01 ]; then
	fail "docs/images/cycle.vcd does not drive the latch LOW and then HIGH: $(cat "$work/latch.steps")"
else
	# The paragraph after the picture.
	caption=$(awk 'shown && /[^ ]/ { print; text = 1; next } shown && text { exit } /]\(docs\/images\/cycle.svg\)/ { shown = 1 }' \
		"$source_dir/README.md" | tr '\n' ' ')
	while read -r step level; do
		label=$(xmllint --xpath "string((//*[@class=\"time\"])[$step])" "$images/cycle.svg")
		case $caption in
		*"$label"*) ;;
		*) fail "the README's caption of the cycle does not give $label, when the latch goes $( [ "$level" = 0 ] && echo LOW || echo HIGH)" ;;
		esac
	done <"$work/latch.steps"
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

# The ground drawn is one net that joins header 20 (GND) to each driver
# and to the pull-down's foot: the wires of class "ground", each of
# absolute M, H and V steps, joined where one's segment meets another's.
svg=$images/wiring.svg
{
	xmllint --xpath '//*[@class="ground"]/@d' "$svg" 2>/dev/null | grep -o 'd="[^"]*"' | sed 's/^d="/path /; s/"$//'
	xmllint --xpath 'concat("pin ", string(//*[@id="pin20"]/@cx), " ", string(//*[@id="pin20"]/@cy), " ", string(//*[@id="pin20"]/@r))' "$svg"
	echo
	n=$(xmllint --xpath 'count(//*[@class="driver"])' "$svg")
	i=1
	while [ "$i" -le "$n" ]; do
		xmllint --xpath "concat(\"driver \", string((//*[@class=\"driver\"])[$i]/@x), \" \", string((//*[@class=\"driver\"])[$i]/@y), \" \", string((//*[@class=\"driver\"])[$i]/@width), \" \", string((//*[@class=\"driver\"])[$i]/@height))" "$svg"
		echo
		i=$((i + 1))
	done
	xmllint --xpath 'concat("foot ", string(//*[@class="pull-down"]/@x), " ", string(//*[@class="pull-down"]/@y), " ", string(//*[@class="pull-down"]/@width), " ", string(//*[@class="pull-down"]/@height))' "$svg"
	echo
} >"$work/ground"
ground=$(awk '
	function find(i) { while (parent[i] != i) i = parent[i]; return i }
	function join(i, j) { parent[find(i)] = find(j) }
	# Whether point (x, y) lies on segment k.
	function on(k, x, y) {
		return x >= (x1[k] < x2[k] ? x1[k] : x2[k]) && x <= (x1[k] > x2[k] ? x1[k] : x2[k]) &&
			y >= (y1[k] < y2[k] ? y1[k] : y2[k]) && y <= (y1[k] > y2[k] ? y1[k] : y2[k])
	}
	$1 == "path" {
		for (i = 2; i <= NF; i++) {
			step = substr($i, 1, 1); value = substr($i, 2)
			if (step == "M") { x = value + 0; y = $(++i) + 0; continue }
			segments++
			x1[segments] = x; y1[segments] = y
			if (step == "H") x = value + 0
			else if (step == "V") y = value + 0
			else { print "a ground wire with a step other than M, H or V: " $i; bad = 1 }
			x2[segments] = x; y2[segments] = y; parent[segments] = segments
		}
		next
	}
	$1 == "pin" { px = $2; py = $3; pr = $4 + 1 }
	$1 == "driver" { drivers++; dx[drivers] = $2 + $4; dy[drivers] = $3; dh[drivers] = $5 }
	$1 == "foot" { fx = $2 + $4 / 2; fy = $3 + $5 }
	END {
		if (bad) exit
		if (!segments) { print "no ground wire"; exit }
		for (a = 1; a <= segments; a++)
			for (b = 1; b <= segments; b++)
				if (on(b, x1[a], y1[a]) || on(b, x2[a], y2[a])) join(a, b)
		# net[WHAT]: the net of the segment that reaches WHAT, or 0.
		for (k = 1; k <= segments; k++) {
			for (e = 1; e <= 2; e++) {
				x = e == 1 ? x1[k] : x2[k]; y = e == 1 ? y1[k] : y2[k]
				if ((x - px) ^ 2 + (y - py) ^ 2 <= pr ^ 2) net["header 20"] = find(k)
				if (x == fx && y == fy) net["the pull-down"] = find(k)
				for (d = 1; d <= drivers; d++)
					if (x == dx[d] && y >= dy[d] && y <= dy[d] + dh[d]) net["driver " d] = find(k)
			}
		}
		if (drivers < 2) print "the picture has " drivers + 0 " drivers, not 2"
		if (!net["header 20"]) { print "no ground wire reaches header 20"; exit }
		for (d = 1; d <= drivers; d++)
			if (net["driver " d] != net["header 20"]) print "the ground from header 20 does not reach driver " d
		if (net["the pull-down"] != net["header 20"]) print "the ground from header 20 does not reach the pull-down"
	}' "$work/ground")
[ -z "$ground" ] || fail "docs/images/wiring.svg: $ground"

# The drawn picture is an image to a screen reader, named by its title and
# told by its description.
for part in title desc; do
	id=$(xmllint --xpath "string(/*/*[local-name()=\"$part\"]/@id)" "$svg")
	text=$(xmllint --xpath "normalize-space(/*/*[local-name()=\"$part\"])" "$svg")
	if [ -z "$id" ] || [ -z "$text" ]; then
		fail "docs/images/wiring.svg has no $part with an id and words"
		continue
	fi
	case " $(xmllint --xpath 'string(/*/@aria-labelledby)' "$svg") " in
	*" $id "*) ;;
	*) fail "docs/images/wiring.svg is not labelled by its $part" ;;
	esac
done
[ "$(xmllint --xpath 'string(/*/@role)' "$svg")" = img ] || fail "docs/images/wiring.svg has no role=\"img\""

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
