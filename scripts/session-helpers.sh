# Sourced (bash or sh) by the scripts that work inside a private D-Bus session:
# the suite (scripts/run-suite.sh, tests/support/run-in-sandbox.sh), the demo
# (scripts/demo.sh), the benchmark (bench/run.sh), scripts/check-package.sh and
# scripts/screenshots.sh. They set conn_pid when they start the connector.

# unlock_throwaway_keyring [PASSWORD]: the credential store, gnome-keyring's
# secret service in this session, unlocked with a throwaway password (it
# prints its environment). A keyring kept in a HOME that outlives the session
# is opened again only with the same PASSWORD; the default is new every time.
unlock_throwaway_keyring() {
    eval "$(printf '%s' "${1:-throwaway-$$}" | gnome-keyring-daemon --unlock --components=secrets)"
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
