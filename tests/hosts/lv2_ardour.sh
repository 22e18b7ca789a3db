#!/usr/bin/env bash
# The LV2 plug-in in headless Ardour 7, on the host's bar grid: a session on the
# dummy backend with a MIDI track playing the plug-in (which generates a loop
# from the demo library), saved; reloaded twice in new processes, exporting 16 s
# from the timeline's start and 8 s from an off-grid point 3.037 s in. A plug-in
# locked to the grid plays at the second export's start what it played there in
# the first: the lag between the two must be that point, within 1 ms.
# Usage: lv2_ardour.sh BUILD_DIR
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

build="$(cd "${1:?usage: lv2_ardour.sh BUILD_DIR}" && pwd)"
bundle="$build/Kavrin_artefacts/Release/LV2/Brenwick Kavrin.lv2"
[[ -d "$bundle" ]] || fail "LV2 bundle missing: $bundle"
need ardour7-lua sox soxi python3
autogen_built "$bundle/libBrenwick Kavrin.so" || { echo "SKIP: the plug-in has no automatic generation"; exit 0; }

# lilv (in Ardour) finds bundles in ~/.lv2.
mkdir -p "$HOME/.lv2"
cp -R "$bundle" "$HOME/.lv2/"
install_demo_library "$build"

ardour_show_dummy_backend

export KAVRIN_FORMAT=LV2
export KAVRIN_SESSION_DIR="$HOSTS_TMP/session"
export KAVRIN_SESSION_NAME="kavrin"
export KAVRIN_WAIT_SECONDS=4
lua="$here/ardour_session.lua"

KAVRIN_STEP=create VOVEZIVIV_AUTOGEN=1 timeout 120 ardour7-lua "$lua" >"$HOSTS_TMP/create.log" 2>&1 \
    || { cat "$HOSTS_TMP/create.log"; fail "the create step failed"; }
grep '^KAVRIN' "$HOSTS_TMP/create.log"
grep -q 'type="lv2"' "$KAVRIN_SESSION_DIR/$KAVRIN_SESSION_NAME.ardour" || fail "the session holds no LV2 processor"

# export NAME START SAMPLES: a reload exporting that range (an abort of Ardour 7.3 while
# closing, status 134, is tried again, at most three times).
export_range()
{
    local attempt status
    for attempt in 1 2 3; do
        rm -rf "$HOSTS_TMP/$1"
        mkdir -p "$HOSTS_TMP/$1"
        status=0
        KAVRIN_STEP=reload KAVRIN_EXPORT_DIR="$HOSTS_TMP/$1" KAVRIN_EXPORT_NAME="$1" KAVRIN_EXPORT_START="$2" \
            KAVRIN_EXPORT_SAMPLES="$3" timeout 120 ardour7-lua "$lua" >"$HOSTS_TMP/$1.log" 2>&1 || status=$?
        ((status == 0)) && break
        ((status == 134)) || { cat "$HOSTS_TMP/$1.log"; fail "the reload step for $1 failed (status $status)"; }
        note "ardour7-lua attempt $attempt aborted"
    done
    ((status == 0)) || fail "the reload step for $1 aborted three times"
    exported=$(find "$HOSTS_TMP/$1" -name '*.wav' | head -n1)
    [[ -n "$exported" ]] || fail "the $1 export wrote no WAV file"
    note "$1: $(soxi -V1 -s "$exported") samples, peak $(peak_of "$exported")"
    is_above "$(peak_of "$exported")" 0.01 || fail "the $1 export is silent"
}

later=145781 # 3.037 s at 48 kHz: between two 16ths at 120 BPM
export_range start 0 $((16 * 48000))
first="$exported"
export_range later "$later" $((8 * 48000))
second="$exported"

python3 "$here/grid_lag.py" "$first" "$second" "$later" || fail "the LV2 loop is not on the host's grid"
echo "PASS lv2_ardour"
