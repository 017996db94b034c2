#!/usr/bin/env bash
# Sets up this machine, builds Kelp and starts its gateway (kelp-headless) until Ctrl-C.
# The directories come from KELP_CONFIG_DIR and KELP_DATA_DIR, else the XDG folders
# (~/.config/kelp, ~/.local/share/kelp). On a first start where no keychain service is reachable
# (a server, a container), a config.yaml that keeps the vault key in a file is written first,
# and the script says where the key lives and how to move it to a keychain. The program prints
# the base URLs to give API clients once it listens. Only the program and what it needs are
# built (scripts/test.sh builds the tests and benchmarks); the PDF engine the install script
# brought (checked against its digest there) is given to it, so PDFs are read from the start.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" release kelp-headless
kelp="$here/build/release/app/kelp-headless"
pdfium="$here/.deps/pdfium/libpdfium.so"
if [ -z "${KELP_PDFIUM_PATH:-}" ] && [ -f "$pdfium" ]; then export KELP_PDFIUM_PATH="$pdfium"; fi
"$kelp" --first-run
exec "$kelp"
