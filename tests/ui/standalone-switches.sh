#!/usr/bin/env bash
# Runs the Standalone app headless with the menu screenshot switch and checks
# that it writes a PNG of the genre menu (one entry per library genre) and
# quits by itself. Usage: standalone-menushot.sh APP OUTDIR
set -euo pipefail
app="$1"
outdir="$2"
out="$outdir/menushot.png"
mkdir -p "$outdir"
rm -f "$out"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT

# A private home with a small library: three genres, one set each.
lib="$home/.local/share/Brenwick/Kavrin"
mkdir -p "$lib/Drums"
sets=""
id=1
for g in trap rnb house; do
  : >"$lib/Drums/$g-kick.wav"
  sets+="${sets:+,}{\"genre\":\"$g\",\"pack\":\"P\",\"name\":\"$g set\",\"bpm\":120,\"groups\":[{\"id\":$id,\"role\":\"KICK\",\"bars\":2,\"files\":[{\"file\":\"$g-kick.wav\"}]}]}"
  id=$((id + 1))
done
cat >"$lib/manifest.json" <<JSON
{"genres":[{"id":"trap","name":"Trap"},{"id":"rnb","name":"R&B"},{"id":"house","name":"House"}],"sets":[$sets]}
JSON

HOME="$home" XDG_DATA_HOME="$home/.local/share" VOVEZIVIV_MENUSHOT="$out" \
  timeout 60 xvfb-run -a "$app" >"$outdir/menushot.log" 2>&1
test -s "$out"
# PNG signature, then the IHDR width and height (big-endian 32-bit).
sig="$(head -c 8 "$out" | od -An -tx1 | tr -d ' \n')"
[[ "$sig" == "89504e470d0a1a0a" ]]
w=$((16#$(od -An -tx1 -j16 -N4 "$out" | tr -d ' \n')))
h=$((16#$(od -An -tx1 -j20 -N4 "$out" | tr -d ' \n')))
echo "menu screenshot ${w}x${h}: $out"
(( w > 2 && h > 2 && h % 3 == 0 ))

# The genre menu opened by its switch, then a second editor built and deleted
# on the same processor: the app must still be running when it is stopped.
log="$outdir/reopen.log"
set +e
HOME="$home" XDG_DATA_HOME="$home/.local/share" VOVEZIVIV_GENREMENU=1 VOVEZIVIV_REOPEN=1 \
  timeout -s TERM 7 xvfb-run -a "$app" >"$log" 2>&1
rc=$?
set -e
echo "reopen run exit code $rc (124: still running when stopped)"
[[ $rc -eq 124 ]]
grep -q '^\[REOPEN\] refreshUI: 0 lanes, set=NULL' "$log"
grep -q '^\[REOPEN\] building a second editor on the same processor' "$log"
