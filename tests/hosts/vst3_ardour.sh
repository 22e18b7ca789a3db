#!/usr/bin/env bash
# The VST3 plug-in in headless Ardour 7: scan, a session on the dummy backend
# with a MIDI track playing the plug-in, its parameters and the tempo set and
# saved, the session reloaded in a second process, and a few bars exported to
# WAV, checked with sox. With the full processor (automatic generation) and
# the demo library the export must not be silent.
# Usage: vst3_ardour.sh BUILD_DIR
# With KAVRIN_INSTALLED=1 the bundle installed in /usr/lib/vst3 (by the Debian
# package) is tested as it is, with the demo library of the system folder and
# nothing in the (empty) home.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

build="$(cd "${1:?usage: vst3_ardour.sh BUILD_DIR}" && pwd)"
system_install="${KAVRIN_INSTALLED:-0}"
if ((system_install)); then
    bundle="/usr/lib/vst3/Brenwick Kavrin.vst3"
else
    bundle="$build/Kavrin_artefacts/Release/VST3/Brenwick Kavrin.vst3"
fi
[[ -d "$bundle" ]] || fail "VST3 bundle missing: $bundle"
need ardour7-lua ardour7-export sox soxi
scanner=/usr/lib/ardour7/ardour-vst3-scanner
[[ -x "$scanner" ]] || fail "$scanner is not installed (scripts/setup.sh installs Ardour)"

# Ardour finds VST3 bundles in ~/.vst3 and /usr/lib/vst3. Its cache is trusted
# only when the cache file is strictly newer than the module: back-date the
# copy before the scan and touch the cache after it (an installed bundle
# carries the package's older time already).
if ((system_install)); then
    installed="$bundle"
    [[ ! -e "$HOME/.vst3" && -z "$(ls -A "$XDG_DATA_HOME")" ]] || fail "the home holds a plug-in or a library"
else
    mkdir -p "$HOME/.vst3"
    cp -R "$bundle" "$HOME/.vst3/"
    installed="$HOME/.vst3/Brenwick Kavrin.vst3"
    find "$installed" -exec touch -h -d '-2 days' {} +
fi
LD_LIBRARY_PATH=/usr/lib/ardour7 "$scanner" -f "$installed" >"$HOSTS_TMP/scan.log" 2>&1 \
    || fail "the VST3 scanner rejected the bundle"
cache=$(find "$HOME/.cache/ardour7" -name '*.v3i' | head -n1)
[[ -n "$cache" ]] || fail "the scanner wrote no cache file"
touch "$cache"
grep -q 'category="Instrument|Drum"' "$cache" || fail "cache: wrong category"
grep -q 'n_outputs="18"' "$cache" || fail "cache: expected 18 outputs (nine stereo buses)"

ardour_show_dummy_backend

full=0
wait=0
if autogen_built "$installed/Contents/x86_64-linux/Brenwick Kavrin.so"; then
    full=1
    wait=4
    if ((system_install)); then
        [[ -f /usr/share/Brenwick/Kavrin/manifest.json ]] || fail "no demo library in /usr/share/Brenwick/Kavrin"
    else
        install_demo_library "$build"
    fi
    note "automatic generation built in: the export must carry audio"
else
    note "plug-in without automatic generation: checking scan, session, state and a clean export only"
fi

export KAVRIN_SESSION_DIR="$HOSTS_TMP/session"
export KAVRIN_SESSION_NAME="kavrin"
export KAVRIN_WAIT_SECONDS="$wait"
lua="$here/ardour_session.lua"

# 1. Create, insert, set, (generate,) save. Close and reload are separate processes.
if ((full)); then
    KAVRIN_STEP=create VOVEZIVIV_AUTOGEN=1 timeout 120 ardour7-lua "$lua" >"$HOSTS_TMP/create.log" 2>&1 \
        || fail "the create step failed"
else
    KAVRIN_STEP=create timeout 120 ardour7-lua "$lua" >"$HOSTS_TMP/create.log" 2>&1 || fail "the create step failed"
fi
grep '^KAVRIN' "$HOSTS_TMP/create.log"
grep -Eq '^KAVRIN[[:space:]]+done[[:space:]]+create' "$HOSTS_TMP/create.log" || fail "the create step did not finish"
file="$KAVRIN_SESSION_DIR/$KAVRIN_SESSION_NAME.ardour"
[[ -f "$file" ]] || fail "no session file"
grep -q 'type="vst3" unique-id=' "$file" || fail "the session holds no VST3 processor"
# The plug-in's own state blob travels base64-encoded in the processor's chunk.
sed -n 's|.*<chunk>\(.*\)</chunk>.*|\1|p' "$file" | head -n1 | base64 -d >"$HOSTS_TMP/chunk.bin" 2>/dev/null \
    || fail "no readable plug-in state chunk in the session"
grep -qa 'VOVEZIVIV' "$HOSTS_TMP/chunk.bin" || fail "the saved chunk holds no plug-in state"
if ((full)); then
    grep -qa '"group": *[0-9]' "$HOSTS_TMP/chunk.bin" || fail "the saved state holds no generated lanes"
fi

bars=4
seconds=$((bars * 4 * 60 / 120))

# 2. Reload in a second process: tempo and parameters come back; after the
#    plug-in has had time to render the restored loop, Ardour exports four
#    bars (8 s at 120 BPM) through its WAV preset.
#    Closing the session, ardour7-lua 7.3 aborts now and then with a corrupted heap just as
#    ardour7-export does (below): an abort (status 134) is tried again, at most three times
#    in all; any other failure, or an abort that repeats, is reported.
reload_ok=0
for attempt in 1 2 3; do
    rm -rf "$HOSTS_TMP/lua-export"
    mkdir -p "$HOSTS_TMP/lua-export"
    status=0
    KAVRIN_STEP=reload KAVRIN_EXPORT_DIR="$HOSTS_TMP/lua-export" KAVRIN_EXPORT_SAMPLES=$((seconds * 48000)) \
        timeout 120 ardour7-lua "$lua" >"$HOSTS_TMP/reload.log" 2>&1 || status=$?
    if ((status == 0)); then
        reload_ok=1
        break
    fi
    ((status == 134)) || fail "the reload step failed (status $status)"
    note "ardour7-lua reload attempt $attempt aborted: $(tail -c 200 "$HOSTS_TMP/reload.log" | tr '\n' ' ')"
done
((reload_ok)) || fail "the reload step aborted three times"
grep '^KAVRIN' "$HOSTS_TMP/reload.log"
grep -Eq '^KAVRIN[[:space:]]+done[[:space:]]+reload' "$HOSTS_TMP/reload.log" || fail "the reload step did not finish"
reloaded=$(find "$HOSTS_TMP/lua-export" -name '*.wav' | head -n1)
[[ -n "$reloaded" ]] || fail "the export after reloading wrote no WAV file"

# check_wav FILE NAME: stereo, 48 kHz, exactly four bars; prints its levels.
check_wav()
{
    local channels rate samples
    channels=$(soxi -V1 -c "$1")
    rate=$(soxi -V1 -r "$1")
    samples=$(soxi -V1 -s "$1")
    wav_peak=$(peak_of "$1")
    wav_rms=$(rms_of "$1")
    note "$2: $channels ch, $rate Hz, $samples samples, peak $wav_peak, rms $wav_rms"
    [[ "$channels" == 2 ]] || fail "$2 is not stereo"
    [[ "$rate" == 48000 ]] || fail "$2 rate $rate"
    [[ "$samples" == $((seconds * 48000)) ]] || fail "$2 has $samples samples, expected $((seconds * 48000))"
}
check_wav "$reloaded" "export after reload"
if ((full)); then
    is_above "$wav_peak" 0.01 || fail "the export after reload is silent (peak $wav_peak)"
    is_above "$wav_rms" 0.001 || fail "the export after reload is nearly silent (rms $wav_rms)"
else
    # Ardour's WAV preset is 16-bit with dither (a few LSB).
    is_above "$wav_peak" 0.0002 && fail "the plug-in without a loop must export silence (peak $wav_peak)"
fi

# 3. The command-line exporter on the saved session. A new session has no
#    session range: give it the same four bars (in Ardour's superclock of
#    282240000 per second). It exports the moment the session is loaded, in
#    freewheel, so the plug-in may still be rendering the restored loop: its
#    level is reported, the file's form is checked.
grep -q '<Locations/>' "$file" || fail "unexpected Locations element in the session file"
sed -i "s|<Locations/>|<Locations><Location id=\"999999\" name=\"session\" start=\"a0\" end=\"a$((seconds * 282240000))\" flags=\"IsSessionRange\" locked=\"0\" timestamp=\"0\" cue=\"0\"/></Locations>|" "$file"
# Debian's ardour7-export 7.3 itself aborts now and then with a corrupted heap
# (about one run in eight, also on a session without this plug-in), so an
# aborted export is tried again, at most five times in all; a failure that
# repeats is reported.
exported=0
for attempt in 1 2 3 4 5; do
    if timeout 180 ardour7-export -b 24 -o "$HOSTS_TMP/export.wav" "$KAVRIN_SESSION_DIR" "$KAVRIN_SESSION_NAME" \
        >"$HOSTS_TMP/export-$attempt.log" 2>&1; then
        exported=1
        break
    fi
    note "ardour7-export attempt $attempt failed: $(tail -c 200 "$HOSTS_TMP/export-$attempt.log" | tr '\n' ' ')"
    rm -f "$HOSTS_TMP/export.wav"
done
((exported)) || fail "ardour7-export failed five times"
[[ -f "$HOSTS_TMP/export.wav" ]] || fail "no export file"
check_wav "$HOSTS_TMP/export.wav" "ardour7-export"
if ! ((full)); then
    is_above "$wav_peak" 0 && fail "the plug-in without a loop must export silence (peak $wav_peak)"
fi

echo "PASS vst3_ardour"
