#!/usr/bin/env bash
# Renders the editor offscreen and writes the README screenshots:
# docs/screenshots/{lanes,effects,genre-menu}.png.
# Usage: scripts/screenshots.sh [BUILD_DIR]   (builds the tree first)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
"$here/scripts/build.sh" "$build"
out="$here/docs/screenshots"
mkdir -p "$out"
# The snapshot renders without a window; xvfb-run is used when present so the
# same command works on a desktop-less machine whatever the framework needs.
runner=()
if [[ -z "${DISPLAY:-}" ]] && command -v xvfb-run >/dev/null 2>&1; then
  runner=(xvfb-run -a)
fi
KAVRIN_SCREENSHOT_DIR="$out" "${runner[@]}" "$build/tests/kavrin_tests_ui" \
  --gtest_filter='Screenshots.*' --gtest_also_run_disabled_tests
ls -l "$out"/lanes.png "$out"/effects.png "$out"/genre-menu.png
