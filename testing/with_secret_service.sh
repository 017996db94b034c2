#!/bin/sh
# Runs a command against a real Secret Service: a private D-Bus session with its own
# gnome-keyring-daemon, unlocked with a throwaway password, in a throwaway HOME so that no real
# keyring is read or written. The command sees KELP_SECRET_SERVICE_TEST=1.
#
# The bus starts no service on demand (no service directories in its configuration): a call
# that came before our daemon was up would otherwise start a second, locked daemon that outlives
# the session. The daemon runs in the foreground, is waited for until it owns its bus name, and
# is stopped when the command ends.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export KELP_SECRET_SERVICE_TEST=1

cat > "$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

status=0
dbus-run-session --config-file="$tmp/bus.conf" -- sh -c '
  printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  daemon=$!
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$daemon" 2>/dev/null; then
      echo "with_secret_service.sh: gnome-keyring-daemon did not start" >&2
      kill "$daemon" 2>/dev/null
      exit 1
    fi
    sleep 0.1
  done
  rc=0
  "$@" || rc=$?
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  exit $rc' sh "$@" || status=$?
exit $status
