# Shared helpers of the host tests (sourced, not run).
#
# Every test works in its own temporary folder with its own HOME and
# XDG_DATA_HOME, starts its processes through `start_bg`, and stops all of them
# (and removes the folder) on every exit path, including failures and signals.

set -euo pipefail

HOSTS_PIDS=()
HOSTS_TMP="$(mktemp -d "${TMPDIR:-/tmp}/kavrin-host-XXXXXX")"
HOSTS_KEEP="${KAVRIN_KEEP_HOST_TMP:-}"

hosts_cleanup()
{
    local rc=$?
    trap - EXIT INT TERM HUP
    # Stop in reverse start order: clients first, servers last.
    local i pid
    for ((i = ${#HOSTS_PIDS[@]} - 1; i >= 0; --i)); do
        pid="${HOSTS_PIDS[i]}"
        if kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null || true
            for _ in $(seq 1 50); do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.1
            done
            kill -KILL "$pid" 2>/dev/null || true
        fi
        wait "$pid" 2>/dev/null || true
    done
    if ((rc != 0)) && [[ -d "$HOSTS_TMP" ]]; then
        echo "---- logs of the failed run ($HOSTS_TMP) ----" >&2
        local f
        for f in "$HOSTS_TMP"/*.log; do
            [[ -f "$f" ]] || continue
            echo "== $(basename "$f") (last 40 lines)" >&2
            tail -n 40 "$f" >&2 || true
        done
    fi
    if [[ -z "$HOSTS_KEEP" ]]; then
        rm -rf "$HOSTS_TMP"
    else
        echo "kept $HOSTS_TMP" >&2
    fi
    exit "$rc"
}
trap hosts_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "-- $*"; }

# start_bg LOGNAME CMD...: starts CMD in the background with its output in
# $HOSTS_TMP/LOGNAME.log and remembers its pid for the clean-up.
start_bg()
{
    local log="$HOSTS_TMP/$1.log"
    shift
    "$@" >"$log" 2>&1 <&0 &
    HOSTS_PIDS+=("$!")
    LAST_PID=$!
}

# need TOOL...: fails loudly when a host tool is missing (scripts/setup.sh installs them).
need()
{
    local t
    for t in "$@"; do
        command -v "$t" >/dev/null 2>&1 || fail "'$t' is not installed (scripts/setup.sh installs the hosts)"
    done
}

# A private home for the host and the plug-in.
export HOME="$HOSTS_TMP/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
unset DISPLAY WAYLAND_DISPLAY
# Start-up switches of the plug-in are set by the tests themselves only.
for v in $(env | sed -n 's/^\(VOVEZIVIV_[A-Z_]*\)=.*/\1/p'); do unset "$v"; done

# ardour_show_dummy_backend: Ardour hides its dummy audio backend unless its
# configuration asks for it (in the private home).
ardour_show_dummy_backend()
{
    mkdir -p "$XDG_CONFIG_HOME/ardour7"
    cat >"$XDG_CONFIG_HOME/ardour7/config" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
  </Config>
</Ardour>
XML
}

# autogen_built PLUGIN_BINARY: true when the plug-in has the automatic
# generation switch (the full processor); then audio checks are mandatory.
autogen_built()
{
    grep -q -a "VOVEZIVIV_AUTOGEN" "$1"
}

# install_demo_library BUILD_DIR: makes the demo stem library visible in the
# user library folder the plug-in searches first. The library is synthesised
# once per build tree (about 20 s, 165 MB) and shared by the host tests.
install_demo_library()
{
    local tool="$1/tools/kavrin-stems"
    [[ -x "$tool" ]] || fail "demo library tool $tool missing; the full processor needs it for the audio checks"
    local shared="$1/hosts-demo-library"
    (
        flock 9
        if [[ ! -f "$shared/Brenwick/Kavrin/manifest.json" ]]; then
            rm -rf "$shared"
            mkdir -p "$shared"
            "$tool" demo "$shared" >"$HOSTS_TMP/demo-library.log" 2>&1 || exit 1
        fi
    ) 9>"$1/hosts-demo-library.lock" || fail "kavrin-stems demo failed"
    [[ -f "$shared/Brenwick/Kavrin/manifest.json" ]] || fail "the demo library has no manifest.json"
    ln -sfn "$shared/Brenwick" "$XDG_DATA_HOME/Brenwick"
}

# peak_of WAV: the peak amplitude (0..1) of a sound file, all channels.
peak_of()
{
    sox "$1" -n stat 2>&1 | awk -F: '/^Maximum amplitude/ { gsub(/ /, "", $2); print $2 }'
}

# rms_of WAV: the RMS amplitude of a sound file, all channels.
rms_of()
{
    sox "$1" -n stat 2>&1 | awk -F: '/^RMS +amplitude/ { gsub(/ /, "", $2); print $2 }'
}

# is_above VALUE LIMIT: numeric comparison for the audio checks.
is_above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 > b + 0) }'; }
