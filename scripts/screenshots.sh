#!/usr/bin/env bash
# Renders the editor offscreen after a generation on the demo library and
# writes the README screenshots: docs/screenshots/{lanes,effects,genre-menu}.png.
# Usage: scripts/screenshots.sh [BUILD_DIR]   (builds the tree first)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
"$here/scripts/build.sh" "$build"
out="$here/docs/screenshots"
mkdir -p "$out"

# The demo library, installed once per build tree (kavrin-stems demo DEST
# writes DEST/Brenwick/Kavrin/manifest.json).
lib="$build/screenshot-library"
if [[ ! -f "$lib/Brenwick/Kavrin/manifest.json" ]]; then
  "$build/tools/kavrin-stems" demo "$lib"
fi

# The snapshot renders without a window; xvfb-run is used when present so the
# same command works on a desktop-less machine whatever the framework needs.
runner=()
if [[ -z "${DISPLAY:-}" ]] && command -v xvfb-run >/dev/null 2>&1; then
  runner=(xvfb-run -a)
fi
KAVRIN_SCREENSHOT_DIR="$out" KAVRIN_SCREENSHOT_LIBRARY="$lib" "${runner[@]}" "$build/tests/kavrin_tests_ui" \
  --gtest_filter='Screenshots.*'
ls -l "$out"/lanes.png "$out"/effects.png "$out"/genre-menu.png
