#!/usr/bin/env bash
# Fetches the three Montserrat weights the editor embeds into build/fonts.
# The files come from the npm package @expo-google-fonts/montserrat (OFL).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="${KAVRIN_FONT_DIR:-$here/.fonts}"
want=(MontserratLight.ttf MontserratMedium.ttf MontserratSemiBold.ttf)
have=1
for f in "${want[@]}"; do [[ -s "$dest/$f" ]] || have=0; done
if ((have)); then exit 0; fi

mkdir -p "$dest"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
( cd "$tmp" && npm pack --silent @expo-google-fonts/montserrat@0.2.3 >/dev/null 2>&1 \
    || npm pack --silent @expo-google-fonts/montserrat >/dev/null )
tar -xzf "$tmp"/*.tgz -C "$tmp"
find_font() { find "$tmp/package" -name "$1" | head -n1; }
cp "$(find_font 'Montserrat_300Light.ttf')"    "$dest/MontserratLight.ttf"
cp "$(find_font 'Montserrat_500Medium.ttf')"   "$dest/MontserratMedium.ttf"
cp "$(find_font 'Montserrat_600SemiBold.ttf')" "$dest/MontserratSemiBold.ttf"
echo "fonts: Montserrat installed in $dest"
