#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>: release (tests and benchmarks),
# asan (AddressSanitizer + UBSan, tests only) or fuzz (clang, libFuzzer targets). Further
# arguments name the targets to build (and what they need) in place of all of them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
shift $(( $# > 0 ? 1 : 0 ))
dir="$here/build/$flavour"
. "$here/scripts/cpus.sh"
jobs=${KELP_JOBS:-$(usable_cpus)}
# The compiler cache lives in the user's cache folder (ccache's own default), not in the clone, so
# a fresh clone on a machine that built Kelp before reuses it: paths below the clone are hashed
# relative to it, and the build folder's own path is left out.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
case "$flavour" in
  # Line tables only (-g1): enough for profiles and sanitizer reports, and cheaper to build.
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
  # Unoptimised: the sanitizers see every access as written, and the Beast and Asio templates
  # compile in half the time they take at -O1, which cost more than the slower test run saves.
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DKELP_SANITIZE=ON -DKELP_BENCH=OFF
                 "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1") ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELP_FUZZ=ON -DKELP_BENCH=OFF
                 -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only") ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
cmake -S "$here" -B "$dir" -G Ninja "${args[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
# The fuzz build makes only the fuzz targets and what they link, unless told otherwise.
[ "$flavour" = fuzz ] && [ ${#targets[@]} -eq 0 ] && targets=(--target kelp_fuzzers)
cmake --build "$dir" -j "$jobs" "${targets[@]}"
