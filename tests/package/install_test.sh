#!/usr/bin/env bash
# The Debian packages as a user gets them: both installed with apt, the VST3
# bundle in /usr/lib/vst3 played in headless Ardour with an empty home,
# kavrin-render from /usr/bin rendering from the demo library in /usr/share;
# then both purged (also when a step fails), and nothing of them may be left.
# Needs root (CI runs as root) and the packages made by scripts/package.sh.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: install_test.sh BUILD_DIR}" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "-- $*"; }

[[ $(id -u) -eq 0 ]] || fail "installing packages needs root"
shopt -s nullglob
main=("$build"/packages/brenwick-kavrin_*_amd64.deb)
demo=("$build"/packages/brenwick-kavrin-demo-library_*_all.deb)
((${#main[@]} == 1 && ${#demo[@]} == 1)) || fail "run scripts/package.sh first (no packages in $build/packages)"
packages=(brenwick-kavrin brenwick-kavrin-demo-library)
for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
        fail "$p is installed on this machine already; the test purges what it installs and will not touch it"
    fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/kavrin-package-XXXXXX")"
purged=0
purge()
{
    ((purged)) && return 0
    purged=1
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >"$work/purge.log" 2>&1
}
cleanup()
{
    local rc=$?
    purge || { echo "FAIL: purging the packages failed" >&2; cat "$work/purge.log" >&2; rc=1; }
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# 1. Install both, from the files (their dependencies are on the machine already).
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${main[0]}" "${demo[0]}" \
    >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get install failed"; }
dpkg-query -L "${packages[@]}" | sort -u >"$work/files"
note "installed $(wc -l <"$work/files") paths"
for path in "/usr/lib/vst3/Brenwick Kavrin.vst3/Contents/x86_64-linux/Brenwick Kavrin.so" \
            "/usr/lib/lv2/Brenwick Kavrin.lv2/manifest.ttl" /usr/bin/kavrin /usr/bin/kavrin-render /usr/bin/kavrin-stems \
            /usr/share/man/man1/kavrin-render.1.gz /usr/share/man/man1/kavrin-stems.1.gz \
            /usr/share/applications/brenwick-kavrin.desktop /usr/share/Brenwick/Kavrin/manifest.json; do
    [[ -e "$path" ]] || fail "not installed: $path"
done
man -l /usr/share/man/man1/kavrin-stems.1.gz >/dev/null 2>&1 || fail "the manual page of kavrin-stems does not format"

# 2. The installed VST3 bundle in Ardour: a private, empty home; the library from /usr/share.
KAVRIN_INSTALLED=1 bash "$here/tests/hosts/vst3_ardour.sh" "$build" \
    || { echo '--- repeating the Ardour run once'; KAVRIN_INSTALLED=1 bash "$here/tests/hosts/vst3_ardour.sh" "$build"; } \
    || fail "the installed VST3 bundle failed in Ardour"

# 3. kavrin-render from the PATH, an empty home, the system library.
home="$work/home"
mkdir -p "$home"
(cd "$home" && env -i PATH=/usr/bin:/bin HOME="$home" kavrin-render --genre house --tempo 124 --seed 7 --bars 4 \
    --out "$home/out" --quiet) >"$work/render.log" 2>&1 || { cat "$work/render.log" >&2; fail "kavrin-render failed"; }
cat "$work/render.log"
mix=$(find "$home/out" -name '*.wav' | head -n1)
[[ -n "$mix" ]] || fail "kavrin-render wrote no WAV file"
peak=$(sox "$mix" -n stat 2>&1 | awk '/Maximum amplitude/ { print $3 }')
awk -v p="$peak" 'BEGIN { exit !(p > 0.05) }' || fail "the render is silent (peak $peak)"
note "kavrin-render: $(basename "$mix"), peak $peak"
[[ -z "$(ls -A "$home" | grep -v '^out$')" ]] || fail "kavrin-render wrote into the home: $(ls -A "$home")"

# 4. Purge: nothing of the packages is left, and dpkg knows them no more.
purge || { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
left=()
while IFS= read -r path; do
    [[ -z "$path" || -d "$path" && ! -L "$path" ]] && continue # shared folders (/usr/bin …) stay
    [[ -e "$path" || -L "$path" ]] && left+=("$path")
done <"$work/files"
for path in "/usr/lib/vst3/Brenwick Kavrin.vst3" "/usr/lib/lv2/Brenwick Kavrin.lv2" /usr/share/Brenwick \
            /usr/share/doc/brenwick-kavrin /usr/share/doc/brenwick-kavrin-demo-library; do
    [[ -e "$path" ]] && left+=("$path")
done
((${#left[@]} == 0)) || fail "left behind after the purge: ${left[*]}"
for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv "not-installed"; then
        fail "dpkg still knows $p: $(dpkg-query -W -f='${Status}' "$p")"
    fi
done
note "installed, played, rendered and purged without a trace"
