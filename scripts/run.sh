#!/usr/bin/env bash
# Sets up this machine, builds Kelp and starts it. Until the program entry exists this builds
# every library, test and benchmark.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
export CCACHE_DIR=${CCACHE_DIR:-$here/.ccache}
"$here/scripts/build.sh" release
if [ -x "$here/build/release/app/kelp" ]; then
  exec "$here/build/release/app/kelp" "$@"
fi
echo "Kelp's libraries are built in build/release; the program itself is not there yet."
