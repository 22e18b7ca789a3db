#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/) in a clang tree of their own, with
# every library compiled with -fsanitize=fuzzer-no-link,address,undefined, and
# runs each harness over its committed seed corpus for a bounded number of
# inputs. Any crash, sanitizer report, leak or failed check fails the script;
# the offending input is kept in <tree>/crashes/.
#
# Usage: scripts/fuzz.sh [RUNS [HARNESS...]]
#   RUNS      inputs per harness (default 20000; CI uses the default); the
#             state harness, a whole processor per input, gets a quarter
#   HARNESS   manifest, genstate, state, stemfile, readfile (default: all built)
# Environment: KAVRIN_FUZZ_DIR (build tree, default build-fuzz);
#   KAVRIN_FUZZ_SEED (libFuzzer seed, default 1; 0 lets libFuzzer pick one).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-20000}"
shift || true
dir="${KAVRIN_FUZZ_DIR:-$here/build-fuzz}"

export CCACHE_BASEDIR="$here"
export CCACHE_NOHASHDIR=1
# The plug-in formats stay configured (the shared plug-in code needs at least
# one), but only the harnesses are built.
# RelWithDebInfo at -O1 (the framework adds -O3 to Release builds only): the
# usual optimisation for sanitizer builds, and far quicker to compile.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -gline-tables-only"
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DKAVRIN_FUZZ=ON -DKAVRIN_PLUGIN_FORMATS=ON -DKAVRIN_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" --target fuzzers -j"$(nproc)"

read -r -a built <<<"$(tr ';' ' ' <"$dir/fuzzers.txt")"
harnesses=("$@")
((${#harnesses[@]})) || harnesses=("${built[@]}")

# Faults found by these harnesses are mended, each with a regression input in
# the corpus: state blobs declaring huge counts, NaN in a parameter tree,
# number literals overflowing the framework's JSON parser, WAV/AIFF metadata
# the framework's readers trust, compressed files declaring hours.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$dir/crashes"
status=0
for name in "${harnesses[@]}"; do
    exe="$dir/fuzz/fuzz_$name"
    [[ -x "$exe" ]] || { echo "fuzz: harness $name is not built" >&2; status=1; continue; }
    corpus="$here/fuzz/corpus/$name"
    [[ -d "$corpus" ]] || { echo "fuzz: no seed corpus for $name" >&2; status=1; continue; }
    n="$runs"
    case "$name" in
        stemfile|readfile|packnames) maxlen=65536 ;;
        state) maxlen=16384; ((n > 0)) && n=$(( (runs + 3) / 4 )) ;;
        *) maxlen=8192 ;;
    esac
    work="$(mktemp -d)"
    log="$dir/fuzz-$name.log"
    start=$(date +%s)
    # New inputs go to the scratch folder (the first corpus folder); the
    # committed seeds are only read. A fixed random seed keeps CI repeatable;
    # KAVRIN_FUZZ_SEED=0 lets libFuzzer pick one for exploratory runs.
    if "$exe" -seed="${KAVRIN_FUZZ_SEED:-1}" -runs="$n" -max_len="$maxlen" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$dir/crashes/$name-" "$work" "$corpus" >"$log" 2>&1; then
        execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
        cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -n1)
        echo "fuzz: $name ok: ${execs:-?} inputs, $cov, $(( $(date +%s) - start )) s"
    else
        status=1
        echo "fuzz: $name FAILED (log $log, inputs in $dir/crashes/)" >&2
        tail -n 60 "$log" >&2
    fi
    rm -rf "$work"
done
exit "$status"
