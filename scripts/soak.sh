#!/usr/bin/env bash
# Endurance run (not part of CI): the processor under AddressSanitizer and
# UndefinedBehaviorSanitizer with its audio thread running while the message
# thread generates, re-rolls, undoes, and changes tempo, sample rate, genre,
# effects and transport at random, on the demo library. Reports the RSS after
# the first minute, at the end and its peak; fails on any sanitizer report,
# non-finite output, a stalled audio thread or memory growth.
#
# Usage: scripts/soak.sh [SECONDS [SEED]]   (default 660 s: ten minutes after the warm-up minute)
# Environment: KAVRIN_FUZZ_DIR (the sanitizer tree shared with scripts/fuzz.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-660}"
seed="${2:-$(date +%s)}"
dir="${KAVRIN_FUZZ_DIR:-$here/build-fuzz}"

# The tree of scripts/fuzz.sh (clang, address + undefined); zero runs only builds it.
KAVRIN_FUZZ_DIR="$dir" "$here/scripts/fuzz.sh" 0 manifest >/dev/null
cmake --build "$dir" --target kavrin_soak -j"$(nproc)" \
    || { echo "soak: the soak driver needs the full processor" >&2; exit 1; }
# The demo library is data only: the main tree's tool makes it faster.
stems="$here/build/tools/kavrin-stems"
if [[ ! -x "$stems" ]]; then
    cmake --build "$dir" --target kavrin-stems -j"$(nproc)"
    stems="$dir/tools/kavrin-stems"
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home"
export XDG_DATA_HOME="$HOME/.local/share"
mkdir -p "$XDG_DATA_HOME"
"$stems" demo "$XDG_DATA_HOME" >"$tmp/demo.log" 2>&1 || { cat "$tmp/demo.log" >&2; exit 1; }

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
"$dir/fuzz/kavrin_soak" "$seconds" "$seed"
