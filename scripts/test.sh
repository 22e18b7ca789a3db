#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test, builds
# the Debian packages and tests them installed; then runs the whole suite again
# in an AddressSanitizer + UndefinedBehaviorSanitizer tree and the concurrency
# tests in a ThreadSanitizer tree.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build"
(cd "$here/build" && ctest --output-on-failure -j"$(nproc)")

# The Debian packages: built, checked with lintian, installed, used and purged.
"$here/scripts/package.sh" "$here/build"
bash "$here/tests/package/install_test.sh" "$here/build"

sanitizer_flags=(-DKAVRIN_PLUGIN_FORMATS=OFF -DKAVRIN_BENCH=OFF)

# AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite.
"$here/scripts/build.sh" "$here/build-asan" -DKAVRIN_SANITIZE=address "${sanitizer_flags[@]}"
(cd "$here/build-asan" &&
  ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  ctest --output-on-failure -j"$(nproc)")

# ThreadSanitizer: the concurrency tests of the processor.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
cmake -S "$here" -B "$here/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRIN_SANITIZE=thread \
  "${sanitizer_flags[@]}" >/dev/null
cmake --build "$here/build-tsan" -j"$(nproc)" --target kavrin_tests_plugin
# Kernels with many random mmap bits confuse ThreadSanitizer's memory layout; run without address randomisation.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
(cd "$here/build-tsan" &&
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  "${norandom[@]}" ctest --output-on-failure -R '^plugin\.Concurrency\.')

# The fuzzers, a bounded number of inputs each, in their own clang tree.
"$here/scripts/fuzz.sh"
