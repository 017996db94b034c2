#!/usr/bin/env bash
# Sets up this machine, then builds and runs the whole test suite: a normal build, a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz target briefly over its seeds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"

jobs=${KELP_JOBS:-$(nproc)}
for flavour in release asan; do
  echo "== $flavour build"
  "$here/scripts/build.sh" "$flavour"
  echo "== $flavour tests"
  (cd "$here/build/$flavour" && ctest --output-on-failure -j "$jobs")
done

if [ "${KELP_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzz build"
  "$here/scripts/build.sh" fuzz
  "$here/scripts/fuzz.sh" "${KELP_FUZZ_SECONDS:-20}"
fi
