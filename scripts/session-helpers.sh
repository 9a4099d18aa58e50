# Sourced by the scripts that run the connector against the exchange simulator
# inside a private D-Bus session (scripts/check-package.sh,
# scripts/screenshots.sh). They set conn_pid when they start the connector.

# The credential store: gnome-keyring's secret service in this session,
# unlocked with a throwaway password (it prints its environment).
unlock_throwaway_keyring() {
    eval "$(printf '%s' "throwaway-$$" | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
}

# start_simulator BUILD ADDRESS LOG [simulator options...]: the simulator on
# ADDRESS:80, ending with this shell at the latest; its output goes to
# LOG.out and LOG.err. Sets sim_pid and returns once it listens.
start_simulator() {
    local build=$1 address=$2 log=$3
    shift 3
    "$build/tools/tqc-exchange-sim" --address "$address" --port 80 --stop-with-parent "$@" \
        >"$log.out" 2>"$log.err" &
    sim_pid=$!
    for _ in $(seq 50); do
        grep -q "listening on" "$log.out" 2>/dev/null && return 0
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.2
    done
    echo "!! the simulator did not start on $address:80 (port 80 needs root):" >&2
    cat "$log.err" >&2
    return 1
}

# Ends the connector and the simulator started here, and waits for them.
stop_started() {
    [ -n "${conn_pid:-}" ] && kill -TERM "$conn_pid" 2>/dev/null || true
    [ -n "${sim_pid:-}" ] && kill -TERM "$sim_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    conn_pid="" sim_pid=""
}
