#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for the given seconds over its committed seed corpus
# (fuzz/<target>/ beside its source); new inputs go to a scratch folder, not the tree.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shopt -s nullglob
found=0
while IFS= read -r src; do
  name=$(basename "$src" .cc)
  bin="$here/build/fuzz/$(dirname "${src#$here/}")/$name"
  [ -x "$bin" ] || bin=$(find "$here/build/fuzz" -type f -name "$name" -perm -u+x | head -n 1)
  [ -n "$bin" ] && [ -x "$bin" ] || { echo "fuzz target $name was not built" >&2; exit 1; }
  seeds="$(dirname "$src")/fuzz/$name"
  scratch=$(mktemp -d)
  echo "== fuzz $name (${seconds}s)"
  args=("$scratch")
  [ -d "$seeds" ] && args+=("$seeds")
  "$bin" -max_total_time="$seconds" -print_final_stats=0 "${args[@]}" 2>&1 | tail -n 3
  rm -rf "$scratch"
  found=$((found + 1))
done < <(find "$here" -path "$here/build" -prune -o -path "$here/.deps" -prune -o -name '*_fuzz.cc' -print | sort)
echo "fuzz targets run: $found"
