#!/bin/sh
# Runs a command inside a private D-Bus session bus with a fresh, unlocked
# gnome-keyring (Secret Service) in a throwaway home, so that tests never
# touch the user's own keyring. Without dbus-run-session or
# gnome-keyring-daemon the command still runs, with ZELK_TEST_NO_KEYRING set
# to the reason, and the tests that need the keyring skip.
set -u

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    ZELK_TEST_NO_KEYRING="$tool is not installed"
    export ZELK_TEST_NO_KEYRING
    exec "$@"
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelk-keyring.XXXXXX") || exit 1
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/runtime"
chmod 700 "$scratch/runtime"
HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
XDG_RUNTIME_DIR="$scratch/runtime" ZELK_TEST_KEYRING_PASSWORD=test-password \
  dbus-run-session -- sh -c '
    printf %s "$ZELK_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    exec "$@"
  ' sh "$@"
status=$?
rm -rf "$scratch"
exit $status
