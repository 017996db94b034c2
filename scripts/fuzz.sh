#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for the given seconds over its committed seed corpus
# (fuzz/<target>/ beside its source), as many at once as there are usable processors; new inputs go to a
# scratch folder, not the tree. Fails when any target finds a crash.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
. "$here/scripts/cpus.sh"
jobs=${KELP_JOBS:-$(usable_cpus)}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_one() {
  local src=$1 name bin seeds scratch
  name=$(basename "$src" .cc)
  bin=$(find "$here/build/fuzz" -type f -name "$name" -perm -u+x | head -n 1)
  if [ -z "$bin" ]; then
    echo "fuzz target $name was not built" > "$logs/$name.log"
    return 1
  fi
  seeds="$(dirname "$src")/fuzz/$name"
  scratch=$(mktemp -d)
  local args=("$scratch")
  [ -d "$seeds" ] && args+=("$seeds")
  "$bin" -max_total_time="$seconds" -print_final_stats=0 "${args[@]}" > "$logs/$name.log" 2>&1
  local rc=$?
  rm -rf "$scratch"
  return $rc
}
export -f run_one
export here seconds logs

mapfile -t sources < <(find "$here" -path "$here/build" -prune -o -path "$here/.deps" -prune -o -name '*_fuzz.cc' -print | sort)
failed=0
printf '%s\n' "${sources[@]}" | xargs -r -P "$jobs" -I{} bash -c 'run_one "$1" && echo "fuzz $(basename "$1" .cc): ok (${seconds}s)" || { echo "fuzz $(basename "$1" .cc): FAILED"; exit 255; }' _ {} || failed=1
if [ "$failed" -ne 0 ]; then
  for f in "$logs"/*.log; do
    if grep -qE "ERROR|deadly signal|not built" "$f"; then echo "== $(basename "$f" .log)"; tail -n 40 "$f"; fi
  done
  exit 1
fi
echo "fuzz targets run: ${#sources[@]}"
