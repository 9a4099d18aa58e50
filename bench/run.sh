#!/usr/bin/env bash
# Runs tqc-bench twice, with TZ unset and with TZ=Europe/Rome, and prints its tables.
# Usage: bash bench/run.sh [tqc-bench options...]
#   --lines N[,N...] (default 100000,1000000)  --repeat R (default 3, the best run counts)
#   --reference-lines N (answers up to N lines are also checked against the straightforward implementation;
#   default 100000)  --no-reference  --no-startup
#   --stream-lines N[,N...] (default 100000,1000000,2000000): answers served over loopback HTTP (127.0.0.202) to a
#   window that reads them while they arrive: peak memory, last byte to quarnCdr.txt against awk, longest event-loop
#   block; then one poll whose answer is a 200 MB line without end (refused: peak memory, bytes sent before the
#   abort) and one poll at a name whose name server answers after 2 s (a stand-in resolver, LD_PRELOAD)
#   --stream-rate B (bytes per second the answer is sent at; default 125000000, a gigabit port; 0: full speed)
#   --no-stream  --stream-only (leaves out the in-memory answer path, the header and the start-up figures)
#   TQC_BENCH_RAW=1 prints every phase's raw result; TQC_BENCH_BUILD=DIR uses another build tree
# Profiling one phase: tqc-bench --phase generate --lines N --answer FILE writes an answer; --phase answer|deliver|
# baseline|reference --answer FILE --lines N --last-call-id ID --reorder R runs one measurement in the current folder.
# Builds a Release tree in build-bench first when there is none. Everything runs in a scratch folder of its own
# (working folder, TMPDIR, HOME) inside a private D-Bus session with a throwaway unlocked keyring, so neither the
# user's files nor the user's keyring are touched. The simulator listens on 127.0.0.200 (loopback only).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TQC_BENCH_BUILD:-$root/build-bench}"

if [ ! -x "$build/bench/tqc-bench" ]; then
    if [ ! -f "$build/CMakeCache.txt" ]; then
        bash "$root/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DTQC_WERROR=ON
    fi
    cmake --build "$build" --target tqc-bench -j2
fi

scratch=$(mktemp -d /tmp/tqc-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" TMPDIR="$scratch/tmp"
mkdir -p "$HOME" "$TMPDIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
cd "$scratch"

dbus-run-session -- bash -c '
    set -euo pipefail
    source "$1/scripts/session-helpers.sh"
    unlock_throwaway_keyring
    bench=$2; scratch=$3; shift 3
    status=0
    echo "===== TZ unset"
    env -u TZ "$bench" --scratch "$scratch/unset" "$@" || status=1
    echo
    echo "===== TZ=Europe/Rome"
    TZ=Europe/Rome "$bench" --scratch "$scratch/rome" "$@" || status=1
    exit $status
' run-bench "$root" "$build/bench/tqc-bench" "$scratch" "$@" 2> >(grep -v "Failed to set fd limit" >&2)
