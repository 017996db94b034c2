#!/usr/bin/env bash
# Sets up this machine, builds Kelp and starts its gateway (kelp-headless) until Ctrl-C.
# The directories come from KELP_CONFIG_DIR and KELP_DATA_DIR, else the XDG folders
# (~/.config/Kelp, ~/.local/share/Kelp). On a first start where no keychain service is reachable
# (a server, a container), a config.yaml that keeps the vault key in a file is written first,
# and the script says where the key lives and how to move it to a keychain. The program prints
# the base URLs to give API clients once it listens.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" release
kelp="$here/build/release/app/kelp-headless"
"$kelp" --first-run
exec "$kelp"
