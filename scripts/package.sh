#!/usr/bin/env bash
# Builds the Debian packages in build/packages:
#   brenwick-kavrin_<version>_amd64.deb               plug-ins, Standalone app, tools
#   brenwick-kavrin-demo-library_<version>_all.deb    the demo stem library
# and checks both with lintian (errors fail the script; warnings are printed).
# Usage: scripts/package.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$build"
cmake --build "$build" --target kavrin_demo_library kavrin_package_files
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
shopt -s nullglob
debs=("$build"/packages/*.deb)
((${#debs[@]} == 2)) || { echo "package: expected two packages, got: ${debs[*]:-none}" >&2; exit 1; }
for deb in "${debs[@]}"; do
  echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"
done
# lintian: errors fail the build; warnings are printed (there are none at the time of writing).
lintian --fail-on error "${debs[@]}"
