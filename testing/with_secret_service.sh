#!/bin/sh
# Runs a command against a real Secret Service: a private D-Bus session with its own
# gnome-keyring-daemon, unlocked with a throwaway password, in a throwaway HOME so that no real
# keyring is read or written. The command sees KELP_SECRET_SERVICE_TEST=1.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export KELP_SECRET_SERVICE_TEST=1
status=0
dbus-run-session -- sh -c '
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  exec "$@"' sh "$@" || status=$?
exit $status
