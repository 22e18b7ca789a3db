#!/usr/bin/env bash
# Installs everything the build, the tests and the tools need on a Debian 12
# machine. Idempotent: packages already present are skipped, and the package
# lists are refreshed at most once per run (and only when something is missing).
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  # the framework and the stretch engine
  juce-modules-source librubberband-dev
  # system codecs used by the framework
  libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev
  # GUI, fonts and audio devices for the plug-in and the Standalone app
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev
  libxcomposite-dev libxrender-dev libfreetype-dev libfontconfig1-dev
  libasound2-dev libjack-jackd2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libsamplerate0-dev
  xvfb xauth sox
  # a second reader of the exported MIDI files
  python3-mido
  # recorded drum kits: the real-kit test pack (kavrin-stems realkit) is played from them
  hydrogen-drumkits
  # host tests: LV2 tooling and a JACK server with the dummy driver
  jalv jackd2 jack-capture lilv-utils lv2-dev sordi
  # fuzzing: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # Debian packages: shared-library dependencies and the package checker
  dpkg-dev lintian
)
# npm fetches the fonts; this machine kind ships Node.js with npm, otherwise
# Debian's npm package provides it.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages and not root; run this script as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  updated=1
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: all packages present"
fi

# Ardour 7 for the VST3 host test (ardour7-lua, ardour7-export and the VST3
# scanner). It is a large install, so it has a step of its own, without the
# recommended packages.
if ! dpkg-query -W -f='${Status}' ardour 2>/dev/null | grep -q "install ok installed"; then
  echo "setup: installing ardour"
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: ardour missing and not root; run this script as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  ((${updated:-0})) || apt-get update -qq
  apt-get install -y -qq --no-install-recommends ardour >/dev/null
fi

# Montserrat (OFL) for the editor, from the npm registry; never committed.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/fetch-fonts.sh"
