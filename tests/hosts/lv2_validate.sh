#!/usr/bin/env bash
# The LV2 bundle's Turtle files against the LV2 vocabularies (lv2_validate from
# Debian's lv2-dev, with sord_validate): no errors, and the preset has a label.
# Usage: lv2_validate.sh BUILD_DIR
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

build="$(cd "${1:?usage: lv2_validate.sh BUILD_DIR}" && pwd)"
bundle="$build/Kavrin_artefacts/Release/LV2/Brenwick Kavrin.lv2"
[[ -d "$bundle" ]] || fail "LV2 bundle missing: $bundle"
need lv2_validate sord_validate

log="$HOSTS_TMP/validate.log"
(cd "$bundle" && lv2_validate ./*.ttl) >"$log" 2>&1 || true
cat "$log"
grep -q "^Found 0 errors" "$log" || fail "lv2_validate reports errors"
grep -q 'rdfs:label "Default"' "$bundle/manifest.ttl" || fail "the preset has no label"
echo "PASS: lv2_validate finds no errors"
