#!/usr/bin/env bash
# Runs ctest for one build folder inside a private D-Bus session with a
# throwaway gnome-keyring, so the credential store is the real one and
# nothing of the user's own session is touched.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?build folder}
shift || true

scratch=$(mktemp -d /tmp/tqc-suite.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" TQC_TEST_ROOT="$scratch"
mkdir -p "$HOME"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

dbus-run-session -- bash -c '
    set -euo pipefail
    source "$1/scripts/session-helpers.sh"
    unlock_throwaway_keyring
    cd "$2"; shift 2
    ctest --output-on-failure --parallel 2 "$@"
' run-suite "$root" "$build" "$@" 2> >(grep -v "Failed to set fd limit" >&2)
