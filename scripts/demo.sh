#!/usr/bin/env bash
# The main job on this machine: builds what is missing, starts the exchange
# simulator on 127.0.0.2:80 with a live feed of calls, starts the connector
# against it in a fresh working folder, and shows the delivery file growing.
#   bash scripts/demo.sh
#   TQC_DEMO_SECONDS=120 bash scripts/demo.sh   run longer (default 60 s)
#   TQC_DEMO_BUILD=<dir>                        build folder (default build/)
# Headless without DISPLAY (offscreen), with a window and tray icon on a
# desktop. The connector's credential store is a throwaway keyring in a
# private D-Bus session, so the user's own keyring is never touched.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/session-helpers.sh"
address=127.0.0.2
user=demo
# A throwaway password for a throwaway exchange: it is passed on the command
# line only because nothing real is behind it.
password=demo-password
tenant=default

inside() {
    local build=$1 work=$2 seconds=$3 first_start=$4
    local sim_pid="" conn_pid=""
    stop_all() {
        [ -n "$conn_pid" ] && kill -TERM "$conn_pid" 2>/dev/null || true
        [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null || true
        wait 2>/dev/null || true
    }
    trap stop_all EXIT

    unlock_throwaway_keyring
    # start_simulator sets sim_pid, the local above.
    start_simulator "$build" "$address" "$work/simulator" --lifetime $((seconds + 30)) \
        --user "$user" --password "$password" --tenant "$tenant" \
        --calls 120 --start "$first_start" --rate 0.5 || {
        echo "   (another program may hold $address:80)" >&2
        return 1
    }
    echo "== simulator up: http://$address (120 calls waiting, a new call every 2 s)"

    (cd "$work" && exec "$build/app/TQuarnConnector" -a "$address" -u "$user" -p "$password" -i 10 -s) \
        >"$work/connector.out" 2>&1 &
    conn_pid=$!
    echo "== connector started (pid $conn_pid) in $work, polling every 10 s"

    local start=$SECONDS first_seen="" last_count=-1 requests count
    while [ $((SECONDS - start)) -lt "$seconds" ]; do
        sleep 1
        if [ -z "$first_seen" ]; then
            requests=$(sim_get /sim/requests)
            if grep -q '"path":"/rest/cdr' <<<"$requests"; then
                first_seen=yes
                echo "== first request seen after $((SECONDS - start)) s: $(first_cdr_request <<<"$requests")"
            fi
        fi
        count=$(delivered "$work")
        if [ "$count" != "$last_count" ]; then
            echo "   $((SECONDS - start)) s: calls delivered so far: $count"
            [ "$count" -gt 0 ] && echo "         newest: $(tail -n 1 "$work/delivery/quarnCdr.txt")"
            last_count=$count
        fi
        if ! kill -0 "$conn_pid" 2>/dev/null; then
            local rc=0
            wait "$conn_pid" || rc=$?
            conn_pid=""
            echo "!! the connector ended early (exit status $rc); its output:" >&2
            tail -n 20 "$work/connector.out" >&2 || true
            break
        fi
    done

    # What a monitoring system would read of the running connector (its exit status is the state).
    local status
    status=$(cd "$work" && "$build/app/TQuarnConnector" --status 2>&1) || true
    requests=$(sim_get /sim/requests)
    sim_get /sim/calls >"$work/exchange-calls.txt"
    stop_all
    trap - EXIT

    echo "== summary after $((SECONDS - start)) s"
    echo "   requests to the exchange:  $(grep -o '"verdict":"[^"]*"' <<<"$requests" | cut -d'"' -f4 | sort |
        uniq -c | awk '{printf "%s%s %s", sep, $1, $2; sep=", "}')"
    echo "   calls at the exchange:     $(grep -c '^TPBX ' "$work/exchange-calls.txt" || true)"
    echo "   calls delivered:           $(delivered "$work") in $work/delivery/quarnCdr.txt"
    if [ -s "$work/delivery/quarnCdr.txt" ]; then
        local ids="$work/delivered-ids.txt" last
        awk '{print $2}' "$work/delivery/quarnCdr.txt" | sort -n >"$ids"
        last=$(tail -n 1 "$ids")
        echo "   duplicated call ids:       $(uniq -d "$ids" | wc -l)"
        echo "   missing up to id $last:  $(awk -v last="$last" '$2 <= last {print $2}' "$work/exchange-calls.txt" |
            sort -n | comm -23 - "$ids" | wc -l)"
    fi
    echo "   status query (--status):   ${status:-none}"
    echo "   connector log:             $work/tqc_log.txt"
    if [ -z "$first_seen" ]; then
        echo "   (the connector sent no CDR request in this run)"
    fi
}

# GET on the simulator's control side, with bash's own /dev/tcp.
sim_get() {
    local reply
    exec 3<>"/dev/tcp/$address/80" || return 0
    printf 'GET %s HTTP/1.0\r\nHost: %s\r\n\r\n' "$1" "$address" >&3
    reply=$(cat <&3)
    exec 3<&-
    printf '%s\n' "${reply#*$'\r\n\r\n'}"
}

first_cdr_request() {
    grep -o '"method":"[A-Z]*","path":"/rest/cdr[^"]*"[^{}]*"verdict":"[^"]*"' | head -n 1 |
        sed -E 's/"method":"([A-Z]+)","path":"([^"]*)".*"verdict":"([^"]*)"/\1 \2 -> \3/'
}

# A first build takes minutes: every 10 s, the step it is at.
show_build_progress() {
    local pid=$1 log=$2 next=$((SECONDS + 10)) step shown=""
    while kill -0 "$pid" 2>/dev/null; do
        sleep 1
        [ "$SECONDS" -ge "$next" ] || continue
        next=$((SECONDS + 10))
        step=$(grep -E '^== |^\[ *[0-9]+%\]' "$log" 2>/dev/null | tail -n 1 | cut -c1-100 || true)
        [ -n "$step" ] && [ "$step" != "$shown" ] && echo "   $step"
        shown=$step
    done
}

delivered() {
    if [ -f "$1/delivery/quarnCdr.txt" ]; then
        wc -l <"$1/delivery/quarnCdr.txt" | tr -d ' '
    else
        echo 0
    fi
}

if [ "${1:-}" = "--inside" ]; then
    shift
    inside "$@"
    exit
fi

build=${TQC_DEMO_BUILD:-"$root/build"}
seconds=${TQC_DEMO_SECONDS:-60}
case "$seconds" in
'' | *[!0-9]*) echo "TQC_DEMO_SECONDS must be a number of seconds" >&2 && exit 2 ;;
esac

work=$(mktemp -d /tmp/tqc-demo.XXXXXX)
# The exchange's first calls start four hours ago (today at the earliest).
first_start=$(date -d '-4 hours' +%Y-%m-%dT%H:%M:%S)
[ "${first_start%%T*}" = "$(date +%Y-%m-%d)" ] || first_start="$(date +%Y-%m-%d)T00:00:00"
mkdir -p "$work/delivery" "$work/home"

echo "== building in $build (only what is missing; log: $work/build.log)"
bash "$root/scripts/setup.sh" "$build" >"$work/build.log" 2>&1 &
build_pid=$!
show_build_progress "$build_pid" "$work/build.log"
if ! wait "$build_pid"; then
    # A part that the demo does not run (a test, a benchmark) may fail to
    # build; the two programs it needs may still be fine.
    cmake --build "$build" --target TQuarnConnector tqc-exchange-sim --parallel "$(nproc)" \
        >>"$work/build.log" 2>&1 || {
        tail -n 30 "$work/build.log" >&2
        echo "!! build failed, see $work/build.log" >&2
        exit 1
    }
fi
echo "== built: $build/app/TQuarnConnector, $build/tools/tqc-exchange-sim"

# updateInterval is in whole minutes in the file (the connector raises it to
# 5); -i 10 on the command line makes the demo poll every 10 s.
cat >"$work/tqc.ini" <<EOF
[TQC]
Tvers=41
taddress=$address
username=$user
ttenantDomain=$tenant
updateInterval=5
callLimit=50
quarnTxtPath=$work/delivery
fromDate=$(date +%Y-%m-%d)
EOF
echo "== working folder $work (tqc.ini, delivery/)"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
fi
# A throwaway HOME keeps the throwaway keyring out of the user's own; X still
# needs the user's authority file.
export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
export HOME="$work/home"
unset DBUS_SESSION_BUS_ADDRESS
exec dbus-run-session -- bash "${BASH_SOURCE[0]}" --inside "$build" "$work" "$seconds" "$first_start" \
    2> >(grep -v "Failed to set fd limit" >&2)
