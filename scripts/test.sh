#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build"
cd "$here/build"
ctest --output-on-failure -j"$(nproc)"
# The fuzzers, a bounded number of inputs each, in their own sanitizer tree.
"$here/scripts/fuzz.sh"
