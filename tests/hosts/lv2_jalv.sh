#!/usr/bin/env bash
# The LV2 plug-in in real LV2 tooling: lilv lists the bundle with nine stereo
# output groups and ten parameters; jalv runs it as a JACK client under a
# private jackd on the dummy driver, and jack_capture records its main output.
# With the full processor (automatic generation) and the demo library the
# recording must not be silent.
# Usage: lv2_jalv.sh BUILD_DIR
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

build="$(cd "${1:?usage: lv2_jalv.sh BUILD_DIR}" && pwd)"
bundle_dir="$build/Kavrin_artefacts/Release/LV2"
bundle="$bundle_dir/Brenwick Kavrin.lv2"
uri="urn:brenwick:kavrin"
[[ -d "$bundle" ]] || fail "LV2 bundle missing: $bundle"
need lv2ls lv2info jalv jackd jack_capture jack_lsp jack_wait sox

export LV2_PATH="$bundle_dir"

# ---- lilv: the bundle, its ports and its parameters -------------------------
lv2ls >"$HOSTS_TMP/lv2ls.log" 2>&1 || fail "lv2ls failed"
grep -qx "$uri" "$HOSTS_TMP/lv2ls.log" || fail "lv2ls does not list $uri"

lv2info "$uri" >"$HOSTS_TMP/lv2info.log" 2>&1 || fail "lv2info failed"
grep -q "Name: *Brenwick Kavrin" "$HOSTS_TMP/lv2info.log" || fail "lv2info: wrong name"

# Each port block: "Port N:" then Type lines, Symbol, Name, Group, Designation.
awk '
    /^\tPort [0-9]+:/ { flush(); inport = 1; audio = 0; out = 0; input = 0; group = ""; side = ""; next }
    inport && /AudioPort/ { audio = 1 }
    inport && /#OutputPort/ { out = 1 }
    inport && /#InputPort/ { input = 1 }
    inport && /Group:/ { group = $NF }
    inport && /Designation:/ { side = $NF }
    function flush() {
        if (inport && audio && out) { n++; groups[group] = groups[group] " " side }
        if (inport && audio && input) ins++
    }
    END {
        flush()
        printf "audio_outputs=%d audio_inputs=%d\n", n, ins + 0
        for (g in groups) printf "group %s:%s\n", g, groups[g]
    }' "$HOSTS_TMP/lv2info.log" >"$HOSTS_TMP/ports.log"
cat "$HOSTS_TMP/ports.log"
grep -qx "audio_outputs=18 audio_inputs=0" "$HOSTS_TMP/ports.log" \
    || fail "expected 18 audio outputs (nine stereo buses) and no audio input"
ngroups=$(grep -c '^group ' "$HOSTS_TMP/ports.log")
[[ "$ngroups" == 9 ]] || fail "expected nine output groups, found $ngroups"
nstereo=$(grep -Ec '^group .*:( [^ ]*#left [^ ]*#right| [^ ]*#right [^ ]*#left)$' "$HOSTS_TMP/ports.log")
[[ "$nstereo" == 9 ]] || fail "expected nine stereo (left/right) groups, found $nstereo"

# ---- a private JACK server on the dummy driver -------------------------------
export JACK_DEFAULT_SERVER="kavrin-lv2-$$"
export JACK_NO_AUDIO_RESERVATION=1
start_bg jackd jackd --no-realtime -d dummy -r 48000 -p 1024
jack_wait -w -t 20 >/dev/null 2>&1 || fail "jackd did not start"

full=0
if autogen_built "$bundle/libBrenwick Kavrin.so"; then
    full=1
    install_demo_library "$build"
    export VOVEZIVIV_AUTOGEN=1
    note "automatic generation built in: the capture must carry audio"
else
    note "plug-in without automatic generation: checking ports and a clean run only"
fi

# jalv reads commands from standard input; a FIFO held open here keeps it alive.
mkfifo "$HOSTS_TMP/jalv.ctl"
exec 3<>"$HOSTS_TMP/jalv.ctl"
start_bg jalv stdbuf -oL -eL jalv -n kavrin -x "$uri" <"$HOSTS_TMP/jalv.ctl"
jalv_pid=$LAST_PID

ok=0
for _ in $(seq 1 100); do
    kill -0 "$jalv_pid" 2>/dev/null || fail "jalv exited early"
    if [[ $(jack_lsp kavrin: 2>/dev/null | grep -c '^kavrin:audio_out_') == 18 ]]; then ok=1; break; fi
    sleep 0.1
done
((ok)) || fail "jalv did not register the plug-in's 18 output ports"
jack_lsp -t kavrin: >"$HOSTS_TMP/jack_lsp.log" 2>&1
[[ $(grep -c '^kavrin:in$' "$HOSTS_TMP/jack_lsp.log") == 1 ]] || fail "no MIDI input port"

# The ten parameters, as the host sees them.
echo controls >&3
ok=0
for _ in $(seq 1 50); do
    if [[ $(grep -Ec '_(master|fx[0-3]|fx[0-3]on|intbpm) = ' "$HOSTS_TMP/jalv.log") -ge 10 ]]; then ok=1; break; fi
    sleep 0.1
done
((ok)) || fail "jalv does not list the ten parameters"
params=$(grep -Eo '_(master|fx[0-3]|fx[0-3]on|intbpm) = ' "$HOSTS_TMP/jalv.log" | sort -u | wc -l)
[[ "$params" == 10 ]] || fail "expected ten distinct parameters, jalv lists $params"
note "jalv lists $params parameters"

# capture SECONDS: records the main output pair into capture.wav; sets peak.
capture()
{
    rm -f "$HOSTS_TMP/capture.wav"
    jack_capture -d "$1" -dc -ns -c 2 -p kavrin:audio_out_1 -p kavrin:audio_out_2 "$HOSTS_TMP/capture.wav" \
        >"$HOSTS_TMP/jack_capture.log" 2>&1 </dev/null || fail "jack_capture failed"
    kill -0 "$jalv_pid" 2>/dev/null || fail "jalv died while capturing"
    [[ $(soxi -V1 -c "$HOSTS_TMP/capture.wav") == 2 ]] || fail "capture is not stereo"
    secs=$(soxi -V1 -D "$HOSTS_TMP/capture.wav")
    is_above "$secs" $(("$1" - 1)) || fail "capture too short: $secs s"
    peak=$(peak_of "$HOSTS_TMP/capture.wav")
    note "capture: $secs s, peak $peak"
}

if ((full)); then
    # The automatic generation runs 1.2 s after construction, then the loop
    # renders in the background: wait for sound, at most about 40 s.
    for attempt in $(seq 1 12); do
        capture 3
        is_above "$peak" 0.001 && break
    done
    is_above "$peak" 0.001 || fail "the plug-in stayed silent (peak $peak) although it generated a loop"
else
    capture 3
    is_above "$peak" 0 && fail "the plug-in without a loop must play silence (peak $peak)"
fi

echo "PASS lv2_jalv"
