#!/usr/bin/env bash
# The main job: installs what is missing, builds, installs the plug-in where
# Linux hosts look for it (~/.vst3, ~/.lv2) and reports what was built.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build"

# The plug-in plays nothing without stems: install the demo library when no
# library is installed in the user or the system location.
lib_user="${XDG_DATA_HOME:-$HOME/.local/share}/Brenwick"
if ! compgen -G "$lib_user/*/manifest.json" >/dev/null \
   && ! compgen -G "/usr/local/share/Brenwick/*/manifest.json" >/dev/null; then
  "$here/build/tools/kavrin-stems" demo
fi

art="$here/build/Kavrin_artefacts/Release"
mkdir -p "$HOME/.vst3" "$HOME/.lv2"
rm -rf "$HOME/.vst3/Brenwick Kavrin.vst3" "$HOME/.lv2/Brenwick Kavrin.lv2"
cp -R "$art/VST3/Brenwick Kavrin.vst3" "$HOME/.vst3/"
cp -R "$art/LV2/Brenwick Kavrin.lv2" "$HOME/.lv2/"
echo
echo "Built and installed:"
echo "  VST3        $HOME/.vst3/Brenwick Kavrin.vst3"
echo "  LV2         $HOME/.lv2/Brenwick Kavrin.lv2"
echo "  Standalone  $art/Standalone/Brenwick Kavrin"
echo "  Library     $(ls -d "$lib_user"/*/manifest.json /usr/local/share/Brenwick/*/manifest.json 2>/dev/null | head -n 1 || true)"
