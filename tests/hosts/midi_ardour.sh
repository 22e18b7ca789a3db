#!/usr/bin/env bash
# The exported MIDI in Ardour: kavrin-render writes a loop of the demo library with its
# stems and MIDI files; each of two stems' one-track MIDI files (as a lane dragged with
# Alt gives it) becomes the source of a region in a headless Ardour session on the dummy
# backend, and the notes Ardour reads from it must be the notes mido reads from the file
# (time to Ardour's tick, note, velocity), none missing, none added.
# Usage: midi_ardour.sh BUILD_DIR
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

build="$(cd "${1:?usage: midi_ardour.sh BUILD_DIR}" && pwd)"
need ardour7-lua
/usr/bin/python3 -c 'import mido' 2>/dev/null || fail "python3-mido is not installed (scripts/setup.sh installs it)"
render="$build/tools/kavrin-render"
[[ -x "$render" ]] || fail "$render missing"
install_demo_library "$build"

"$render" --genre trap --tempo 120 --seed 7 --stems --midi --quiet --out "$HOSTS_TMP/out" >"$HOSTS_TMP/render.log" 2>&1 \
    || fail "kavrin-render failed"
loop=$(find "$HOSTS_TMP/out" -name '*BPM.mid' | head -n1)
[[ -n "$loop" ]] || fail "kavrin-render wrote no loop MIDI file"
mapfile -t lanes < <(find "$HOSTS_TMP/out" -name '*.mid' ! -name '*BPM.mid' | sort | head -n2)
((${#lanes[@]} == 2)) || fail "kavrin-render wrote fewer than two stem MIDI files"

lua="$here/ardour_midi.lua"
# ardour7-lua 7.3 aborts now and then with a corrupted heap (see vst3_ardour.sh): an abort
# (status 134) is tried again, at most three times in all.
run_lua()
{
    local log="$1" status attempt
    shift
    for attempt in 1 2 3; do
        status=0
        env "$@" timeout 120 ardour7-lua "$lua" >"$log" 2>&1 || status=$?
        ((status == 134)) || return "$status"
        note "ardour7-lua attempt $attempt aborted"
    done
    return 134
}

n=0
for mid in "${lanes[@]}"; do
    n=$((n + 1))
    # mido's reading: the tempo, the length and every note as Ardour counts time (1920 a beat).
    /usr/bin/python3 - "$mid" >"$HOSTS_TMP/expected-$n.txt" <<'PY' || fail "mido cannot read $mid"
import sys, mido
m = mido.MidiFile(sys.argv[1])
assert m.type == 0 and len(m.tracks) == 1 and m.ticks_per_beat == 960
tempo = [x.tempo for x in m.tracks[0] if x.type == "set_tempo"][0]
print("bpm %.6f seconds %.6f" % (mido.tempo2bpm(tempo), m.length))
tick = 0
for x in m.tracks[0]:
    tick += x.time
    if x.type == "note_on" and x.velocity > 0:
        print("note %d:%d %d %d" % (tick // 960, (tick % 960) * 2, x.note, x.velocity))
PY
    read -r _ bpm _ seconds < <(head -n1 "$HOSTS_TMP/expected-$n.txt")
    grep '^note' "$HOSTS_TMP/expected-$n.txt" | sort >"$HOSTS_TMP/expected-notes-$n.txt"
    count=$(wc -l <"$HOSTS_TMP/expected-notes-$n.txt")
    ((count > 0)) || fail "$(basename "$mid") holds no notes"

    session="$HOSTS_TMP/session-$n"
    run_lua "$HOSTS_TMP/create-$n.log" KAVRIN_STEP=create KAVRIN_SESSION_DIR="$session" KAVRIN_SESSION_NAME=groove \
        KAVRIN_BPM="$bpm" KAVRIN_SECONDS="$seconds" || fail "the create step failed"
    grep -Eq '^KAVRIN[[:space:]]+done[[:space:]]+create' "$HOSTS_TMP/create-$n.log" || fail "the create step did not finish"
    # The region's source file: the exported file takes its place, and its "Empty" flag goes.
    file="$session/groove.ardour"
    source_name=$(sed -n 's|.*<Source name="\([^"]*\.mid\)".*type="midi".*|\1|p' "$file" | head -n1)
    [[ -n "$source_name" ]] || fail "the session holds no MIDI source"
    target=$(find "$session/interchange" -name "$source_name" | head -n1)
    [[ -n "$target" ]] || fail "no source file $source_name in the session"
    cp "$mid" "$target"
    sed -i "s|\(<Source name=\"$source_name\"[^>]*flags=\"[^\"]*\),Empty\"|\1\"|" "$file"
    grep -q "<Source name=\"$source_name\"[^>]*Empty" "$file" && fail "could not clear the source's Empty flag"

    run_lua "$HOSTS_TMP/read-$n.log" KAVRIN_STEP=read KAVRIN_SESSION_DIR="$session" KAVRIN_SESSION_NAME=groove \
        || fail "the read step failed"
    grep -Eq "^KAVRIN[[:space:]]+done[[:space:]]+read[[:space:]]+$count\$" "$HOSTS_TMP/read-$n.log" \
        || fail "Ardour read $(sed -n 's/^KAVRIN[[:space:]]*done[[:space:]]*read[[:space:]]*//p' "$HOSTS_TMP/read-$n.log") notes of $(basename "$mid"), mido $count"
    awk '$1 == "KAVRIN" && $2 == "note" { print "note", $3, $4, $5 }' "$HOSTS_TMP/read-$n.log" \
        | sort >"$HOSTS_TMP/ardour-notes-$n.txt"
    diff "$HOSTS_TMP/expected-notes-$n.txt" "$HOSTS_TMP/ardour-notes-$n.txt" >"$HOSTS_TMP/diff-$n.log" \
        || fail "Ardour's notes of $(basename "$mid") differ from the file's (see diff-$n.log)"
    note "$(basename "$mid"): $count notes, the same in Ardour as in the file"
done
echo "PASS midi_ardour"
