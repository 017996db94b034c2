#!/usr/bin/env bash
# Sets up this machine, then builds and runs the whole test suite: a normal build, a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz target briefly over its seeds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"

# As many suites at once as the machine has processors for.
. "$here/scripts/cpus.sh"
jobs=${KELP_JOBS:-$(usable_cpus)}
for flavour in release asan; do
  echo "== $flavour build"
  "$here/scripts/build.sh" "$flavour"
  echo "== $flavour tests"
  # Browser and desktop-window suites share a few "display" slots (kelp_display_suite).
  slots_file="$here/build/$flavour/display-slots.json"
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"display": [{"id": "0", "slots": %d}]}]}\n' \
    "${KELP_DISPLAY_SLOTS:-2}" > "$slots_file"
  (cd "$here/build/$flavour" && ctest --output-on-failure -j "$jobs" --resource-spec-file "$slots_file")
done

if [ "${KELP_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzz build"
  "$here/scripts/build.sh" fuzz
  "$here/scripts/fuzz.sh" "${KELP_FUZZ_SECONDS:-10}"
fi
