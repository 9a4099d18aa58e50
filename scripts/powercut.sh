#!/usr/bin/env bash
# Crash-state explorer of the delivery path (docs/powercut.md): records the connector's file operations against the
# exchange simulator under strace, derives the disk states a power cut may leave, starts the real connector on each
# and checks that every call ends up in quarnCdr.txt exactly once and in order.
#   bash scripts/powercut.sh               what fits in five minutes (two replays side by side)
#   bash scripts/powercut.sh --states N    at most N states, however long it takes
#   TQC_POWERCUT_BUILD=<dir>               build folder (default build/)
#   TQC_POWERCUT_KEEP=1                    keep the scratch folder (violating states are kept in it anyway)
# The last line is "powercut: N states explored, M violate the invariant"; exit status 1 when M > 0, 2 when the
# explorer could not run or missed the deliberately broken protocol of its self-check.
# Needs root for its network and mount namespaces (unshare -n -m): the simulator listens on 127.0.0.190:80 inside
# a namespace of its own, so parallel runs never collide.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TQC_POWERCUT_BUILD:-"$root/build"}

states=()
while [ $# -gt 0 ]; do
    case "$1" in
    --states)
        [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "--states takes a number" >&2; exit 2; }
        states=(--states "$2")
        shift 2
        ;;
    *) echo "usage: bash scripts/powercut.sh [--states N]" >&2; exit 2 ;;
    esac
done

# Only the two programs the explorer runs; setup.sh installs strace with the other packages.
if ! command -v strace >/dev/null || ! command -v python3 >/dev/null || [ ! -f "$build/CMakeCache.txt" ]; then
    bash "$root/scripts/setup.sh" "$build" -DTQC_WERROR=ON >/dev/null
fi
cmake --build "$build" --target TQuarnConnector tqc-exchange-sim --parallel "$(nproc)" >/dev/null

work=$(mktemp -d /tmp/tqc-powercut.XXXXXX)
# Violating states stay for a look (their folder is named in the output); the rest goes.
if [ -z "${TQC_POWERCUT_KEEP:-}" ]; then
    trap 'if [ -d "$work/violations" ]; then rm -rf "$work"/slot* "$work"/trace*.txt; else rm -rf "$work"; fi' EXIT
fi
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
python3 "$root/tests/powercut/powercut.py" explore --build "$build" --work "$work" "${states[@]}" \
    2> >(grep -v "Failed to set fd limit" >&2)
