#!/usr/bin/env bash
# The main job: installs what is missing, builds, installs the plug-in where
# Linux hosts look for it (~/.vst3, ~/.lv2), reports what was built, then
# renders one loop from the command line (installing the demo library first
# when no stem library is found) and prints where the files are.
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

# The main job: one loop from the stem library, generated, rendered and played
# by the instrument's own engine, written as WAV (main output, mix and stems).
# The demo library is installed first when no library is found.
tool() {
  for f in "$here/build/tools/$1" "$here/build/tools/$1/$1"; do
    if [[ -f "$f" && -x "$f" ]]; then echo "$f"; return 0; fi
  done
  return 0
}
render="$(tool kavrin-render)"
if [[ -z "$render" ]]; then
  echo "main-job: kavrin-render was not built" >&2
  exit 1
fi
out="${KAVRIN_OUT:-$here/out}"
args=(--genre "${KAVRIN_GENRE:-trap}" --tempo "${KAVRIN_TEMPO:-140}" --stems --out "$out")
[[ -n "${KAVRIN_SEED:-}" ]] && args+=(--seed "$KAVRIN_SEED")
echo
echo "Rendering one loop with kavrin-render ${args[*]}"
rc=0
"$render" "${args[@]}" || rc=$?
if ((rc == 3)); then
  stems="$(tool kavrin-stems)"
  if [[ -z "$stems" ]]; then
    echo "main-job: no stem library and no kavrin-stems tool to install the demo library" >&2
    exit 3
  fi
  echo "No stem library found: installing the demo library ($stems demo)"
  "$stems" demo
  rc=0
  "$render" "${args[@]}" || rc=$?
fi
if ((rc != 0)); then
  echo "main-job: kavrin-render failed (exit code $rc)" >&2
  exit "$rc"
fi
echo
echo "The rendered loop is in $out"
