#!/bin/sh
# Runs one test program in a fresh working folder with its own TMPDIR and its
# own D-Bus session with an unlocked throwaway keyring (HOME inside the
# folder), so tests never share tqc.ini, tqc_log.txt, quarnCdr.tmp or the
# "TQC" credential-store entries and can run in parallel. The folder is kept
# when the test fails, for inspection.
#
# As root, each test also runs in a network namespace of its own with nothing
# but its own loopback interface: the simulator and the stand-in exchanges
# listen on port 80 of fixed loopback addresses, and two test runs on one
# machine (or two tests of one run) must never meet on one of them. Set
# TQC_TEST_SHARED_NET=1 to run in the machine's network instead.
if [ "$(id -u)" -eq 0 ] && [ -z "${TQC_TEST_IN_NETNS:-}" ] && [ -z "${TQC_TEST_SHARED_NET:-}" ] &&
    command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1; then
    export TQC_TEST_IN_NETNS=1
    exec unshare --net -- sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
helpers=$(cd "$(dirname "$0")/../../scripts" && pwd)/session-helpers.sh
work=$(mktemp -d "${TQC_TEST_ROOT:-/tmp}/tqc-test.XXXXXX") || exit 1
mkdir -p "$work/tmp" "$work/home"
cd "$work" || exit 1
export TMPDIR="$work/tmp" HOME="$work/home" TQC_TEST_PRIVATE_KEYRING=1
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
dbus-run-session -- sh -c '
    . "$1" && shift
    unlock_throwaway_keyring
    exec "$@"
' sh "$helpers" "$@"
rc=$?
if [ "$rc" -eq 0 ]; then
    rm -rf "$work"
else
    echo "test folder kept: $work" >&2
fi
exit "$rc"
