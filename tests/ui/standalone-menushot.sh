#!/usr/bin/env bash
# Runs the Standalone app headless with the menu screenshot switch and checks
# that it writes a PNG and quits by itself. Usage: standalone-menushot.sh APP OUTDIR
set -euo pipefail
app="$1"
out="$2/menushot.png"
mkdir -p "$2"
rm -f "$out"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
# A private home, so that nothing of the user's library or settings is read.
HOME="$home" XDG_DATA_HOME="$home/.local/share" VOVEZIVIV_MENUSHOT="$out" \
  timeout 60 xvfb-run -a "$app" >"$2/menushot.log" 2>&1
test -s "$out"
head -c 8 "$out" | od -An -c | grep -q 'P   N   G'
echo "menu screenshot written: $out"
