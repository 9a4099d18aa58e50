#!/usr/bin/env bash
# The Windows build, built and run: cross-compiled with MinGW-w64 against the Qt kit of
# ../shared/toolchains/ (unpacked once into a cache folder), installed into a folder laid out as the Windows
# install has it, and run under Wine, headless (an Xvfb of its own, Qt's windows platform plugin), in a
# private Wine prefix and a private network namespace, against the exchange simulator on 127.0.0.230-239:
#   - a rejected command line: exit status 100, no output;
#   - an unattended start (-s): the simulator's calls in quarnCdr.txt once, tqc.ini and tqc_log.txt (CR LF)
#     in the user's own folder, the password moved from tqc.ini into Windows' credential store (Wine's),
#     and a second start that authenticates with the stored password alone;
#   - HTTPS through schannel against the simulator's TLS side: a pinned self-signed certificate delivers every
#     call once, another certificate under the same address is refused with nothing sent;
#   - the window-free unit tests as .exe;
#   - the program killed at moments of its poll cycle and started again: no call lost or doubled;
#   - the Windows service under Wine's service control manager: installed, its password from standard input,
#     started, every call once, stopped cleanly with exit code 0, a damaged password ending its start with 3,
#     removed while it runs, its folder left.
# Ends with "windows: N passed, M failed"; exit status 1 when M > 0.
#   bash scripts/test-windows.sh [linux-build-dir]   (the simulator comes from there; default build/)
#   TQC_TOOLCHAINS=<folder>   where qt-5.15.8-mingw64.tar.xz is (default: shared/toolchains beside or above
#                             the checkout)
#   TQC_CACHE=<folder>        where it is unpacked (default ~/.cache/tquarn-connector)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
qt_name=qt-5.15.8-mingw64
lifetime=900              # nothing started here outlives this many seconds

passed=0
failed=0
ok() {
    passed=$((passed + 1))
    echo "   ok: $*"
}
bad() {
    failed=$((failed + 1))
    echo "!! FAILED: $*"
}
die() {
    echo "!! windows: $*" >&2
    echo "windows: $passed passed, $((failed + 1)) failed"
    exit 1
}
count_lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }

# ---------------------------------------------------------------------------------------------------------
# Inside the private network namespace: the runs under Wine.

# Every line of a file ends with CR LF (and there is at least one).
all_crlf() { [ -s "$1" ] && ! grep -qv $'\r$' "$1"; }

# The calls of a delivery file whose ids are in [from, to): each once, none missing.
check_ids() {
    local file=$1 from=$2 to=$3 what=$4
    local ids dups missing
    ids=$(awk -v a="$from" -v b="$to" '$2 >= a && $2 < b {print $2}' "$file" 2>/dev/null | sort -n || true)
    dups=$(uniq -d <<<"$ids" | head -n 5 | tr '\n' ' ')
    missing=$(comm -23 <(seq "$from" $((to - 1))) <(uniq <<<"$ids") | head -n 5 | tr '\n' ' ')
    if [ -z "$dups" ] && [ -z "$missing" ]; then
        ok "$what: calls $from-$((to - 1)) delivered once each"
    else
        bad "$what: doubled: ${dups:-none}; missing: ${missing:-none}"
    fi
}

# start_connector NAME ARGS...: the program under Wine in the background (conn_pid), its output in NAME.out.
start_connector() {
    local name=$1
    shift
    (cd "$scratch/cwd" && exec wine "$deploy/bin/TQuarnConnector.exe" "$@" >"$scratch/$name.out" 2>&1) &
    conn_pid=$!
}

# stop_connector: ends it (SIGKILL reaches the Windows process itself; Wine tidies up after it).
stop_connector() {
    [ -n "${conn_pid:-}" ] || return 0
    kill -KILL "$conn_pid" 2>/dev/null || true
    wait "$conn_pid" 2>/dev/null || true
    conn_pid=""
}

# wait_for CONDITION SECONDS: polls a shell condition every 0.2 s; false when it never held.
wait_for() {
    local condition=$1 seconds=$2 i
    for ((i = 0; i < seconds * 5; i++)); do
        eval "$condition" && return 0
        sleep 0.2
    done
    return 1
}

# authenticates NAME ARGS...: the program started with ARGS gets an answer that the exchange accepted.
authenticates() {
    local name=$1 before rc=0
    shift
    before=$(grep -c 'API response is correct' "$home/tqc_log.txt" || true)
    start_connector "$name" "$@"
    wait_for "[ \$(grep -c 'API response is correct' '$home/tqc_log.txt') -gt $before ]" 60 || rc=1
    stop_connector
    return "$rc"
}

start_simulator() {
    local address=$1 log=$2
    shift 2
    "$sim" --address "$address" --port 80 --stop-with-parent --lifetime "$lifetime" "$@" \
        >"$scratch/$log.out" 2>"$scratch/$log.err" &
    sim_pids+=($!)
    wait_for "grep -q 'listening on' '$scratch/$log.out'" 15 ||
        die "the simulator did not start on $address: $(cat "$scratch/$log.err")"
}

# The bytes of a secret as a tqc.ini of an older version held it: Base64 of each byte plus 0x4B.
scrambled() {
    local byte out=""
    for byte in $(printf '%s' "$1" | od -An -tu1); do
        out+=$(printf '\\x%02x' $(((byte + 0x4B) % 256)))
    done
    printf "$out" | base64 -w0
}

stop_everything() {
    stop_connector
    WINEPREFIX=$WINEPREFIX wineserver -k 2>/dev/null || true
    local pid
    for pid in "${sim_pids[@]}" "${xvfb_pid:-}"; do
        [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}

inside() {
    scratch=$1 deploy=$2 tests=$3 sim=$4
    sim_pids=()
    conn_pid=""
    ip link set lo up
    trap stop_everything EXIT

    # A display of its own: Xvfb picks a free number and tells it.
    Xvfb -displayfd 5 -nolisten tcp -screen 0 1280x1024x24 5>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
    xvfb_pid=$!
    wait_for "[ -s '$scratch/display' ]" 15 || die "Xvfb did not start: $(cat "$scratch/xvfb.log")"
    export DISPLAY=":$(head -n 1 "$scratch/display")"

    echo "== windows: a Wine prefix of its own (display $DISPLAY)"
    wineboot -i >"$scratch/wineboot.log" 2>&1 || die "wineboot failed: $(tail -n 20 "$scratch/wineboot.log")"
    local appdata temp
    appdata=$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')" 2>/dev/null)
    temp=$(winepath -u "$(wine cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')" 2>/dev/null)
    [ -d "$appdata" ] && [ -d "$temp" ] || die "no %LOCALAPPDATA% or %TEMP% in the prefix: '$appdata' '$temp'"
    local home="$appdata/TQuarn Connector"
    mkdir -p "$scratch/cwd" "$scratch/delivery"
    local delivery_win
    delivery_win=$(winepath -w "$scratch/delivery" 2>/dev/null | tr -d '\r' | tr '\\' /)

    echo "== windows: a rejected command line"
    local rc=0
    (cd "$scratch/cwd" && timeout 60 wine "$deploy/bin/TQuarnConnector.exe" -x >"$scratch/rejected.out" 2>&1) ||
        rc=$?
    if [ "$rc" -eq 100 ] && [ ! -s "$scratch/rejected.out" ] && [ ! -e "$home" ]; then
        ok "-x: exit status 100, no output, no folder made"
    else
        bad "-x: exit status $rc (100 expected), output '$(head -c 300 "$scratch/rejected.out")'"
    fi

    echo "== windows: an unattended start"
    local user=wincheck password='w1n-Pässwort' calls=25 today
    today=$(date +%Y-%m-%d)
    start_simulator 127.0.0.231 sim-start --user "$user" --password "$password" --calls "$calls" \
        --first-id 1000 --start "${today}T00:10:00"
    # The settings of an earlier version: the password scrambled in tqc.ini, nothing in the credential store.
    mkdir -p "$home"
    printf '[TQC]\r\nTvers=41\r\nttenantDomain=default\r\ncallLimit=0\r\nusername=%s\r\nquarnTxtPath=%s\r\nfromDate=%s\r\npwd=%s\r\n' \
        "$user" "$delivery_win" "$today" "$(scrambled "$password")" >"$home/tqc.ini"
    start_connector start -a 127.0.0.231 -i 2 -s
    wait_for "[ \$(count_lines '$scratch/delivery/quarnCdr.txt') -ge $calls ]" 90 ||
        bad "unattended start: $(count_lines "$scratch/delivery/quarnCdr.txt") of $calls calls delivered"
    # The next polls ask from the last call again: nothing may come twice.
    wait_for "[ \$(grep -c 'API response is correct' '$home/tqc_log.txt' 2>/dev/null || echo 0) -ge 3 ]" 30 ||
        bad "fewer than three answers logged: $(grep -c 'API response' "$home/tqc_log.txt" 2>/dev/null)"
    stop_connector
    check_ids "$scratch/delivery/quarnCdr.txt" 1000 $((1000 + calls)) "unattended start"
    if all_crlf "$scratch/delivery/quarnCdr.txt"; then ok "quarnCdr.txt: CR LF line ends"; else
        bad "quarnCdr.txt: a line without CR LF"; fi
    if all_crlf "$home/tqc_log.txt" && grep -q "Logger Started" "$home/tqc_log.txt"; then
        ok "tqc_log.txt in %LOCALAPPDATA%\\TQuarn Connector, CR LF line ends"
    else
        bad "tqc_log.txt missing from $home or a line without CR LF"
    fi
    if [ -z "$(ls -A "$scratch/cwd")" ]; then ok "nothing written in the working directory"; else
        bad "written in the working directory: $(ls -A "$scratch/cwd" | tr '\n' ' ')"; fi
    if grep -q "^lastCallId=$((1000 + calls - 1))" "$home/tqc.ini" && ! grep -q "^pwd" "$home/tqc.ini" &&
        ! grep -qF "$password" "$home/tqc.ini"; then
        ok "tqc.ini: the poll position saved, the password gone from it"
    else
        bad "tqc.ini: $(tr '\r\n' '  ' <"$home/tqc.ini")"
    fi
    if grep -qF "$password" "$home/tqc_log.txt" || grep -qF "$(scrambled "$password")" "$home/tqc_log.txt"; then
        bad "tqc_log.txt shows the password"
    else
        ok "tqc_log.txt does not show the password"
    fi

    # Without -p and without the key in tqc.ini, the password can come only from the credential store.
    if authenticates stored -a 127.0.0.231 -i 2 -s; then
        ok "a second start authenticates with the password from the credential store"
    else
        bad "a second start without the password: $(grep 'FAILED' "$home/tqc_log.txt" | tail -n 1)"
    fi
    # The password given on the command line, with a character outside ASCII: it must reach the exchange as typed.
    if authenticates arguments -a 127.0.0.231 -u "$user" -p "$password" -i 2 -s; then
        ok "-u and -p with a non-ASCII password authenticate"
    else
        bad "-p '$password': $(grep 'FAILED' "$home/tqc_log.txt" | tail -n 1)"
    fi
    check_ids "$scratch/delivery/quarnCdr.txt" 1000 $((1000 + calls)) "later starts"

    echo "== windows: the first start of the installed copy takes over tqc.ini from the folder it is started from"
    # The earlier program's tqc.ini in the starting folder, none in the user folder: copied there once, its position
    # in force, so the first poll delivers nothing again; the original stays.
    mv "$home" "$home.before-takeover"
    mkdir -p "$scratch/takeover-cwd" "$scratch/delivery-takeover"
    local takeover_win
    takeover_win=$(winepath -w "$scratch/delivery-takeover" 2>/dev/null | tr -d '\r' | tr '\\' /)
    printf '[TQC]\r\nTvers=41\r\nttenantDomain=default\r\ncallLimit=0\r\nusername=%s\r\nquarnTxtPath=%s\r\nfromDate=%s\r\nlastCallId=%s\r\n' \
        "$user" "$takeover_win" "$today" $((1000 + calls - 1)) >"$scratch/takeover-cwd/tqc.ini"
    cp "$scratch/takeover-cwd/tqc.ini" "$scratch/takeover-original.ini"
    (cd "$scratch/takeover-cwd" &&
        exec wine "$deploy/bin/TQuarnConnector.exe" -a 127.0.0.231 -p "$password" -i 2 -s >"$scratch/takeover.out" 2>&1) &
    conn_pid=$!
    wait_for "[ \$(cat '$home/tqc_log.txt' 2>/dev/null | grep -c 'API response is correct') -ge 2 ]" 60 ||
        bad "take-over: no answers logged in $home/tqc_log.txt"
    stop_connector
    if grep -q "Settings taken over: .*takeover-cwd.tqc.ini copied to .*TQuarn Connector.tqc.ini" "$home/tqc_log.txt" &&
        cmp -s "$scratch/takeover-original.ini" "$scratch/takeover-cwd/tqc.ini"; then
        ok "take-over: tqc.ini copied into the user folder, logged with both paths, the original left as it was"
    else
        bad "take-over: $(grep -a 'taken over' "$home/tqc_log.txt" 2>/dev/null | tr -d '\r')"
    fi
    if [ "$(count_lines "$scratch/delivery-takeover/quarnCdr.txt")" -eq 0 ] &&
        grep -q "^lastCallId=$((1000 + calls - 1))" "$home/tqc.ini"; then
        ok "take-over: the position kept, nothing delivered again"
    else
        bad "take-over: $(count_lines "$scratch/delivery-takeover/quarnCdr.txt") calls delivered again"
    fi
    rm -rf "$home"
    mv "$home.before-takeover" "$home"
    echo "== windows: HTTPS through schannel, a pinned self-signed certificate"
    # Two self-signed certificates for the same address, as an exchange makes them; the first one pinned.
    local certs=$scratch/certs pin delivery_https
    mkdir -p "$certs" "$scratch/delivery-https"
    for name in self other; do
        openssl req -x509 -newkey rsa:2048 -nodes -keyout "$certs/$name.key" -out "$certs/$name.pem" -days 30 \
            -subj "/CN=exchange $name" -addext "subjectAltName=IP:127.0.0.233" >/dev/null 2>&1 ||
            die "openssl could not make a test certificate"
    done
    pin=$(openssl x509 -in "$certs/self.pem" -outform DER | sha256sum | cut -d' ' -f1)
    delivery_https=$(winepath -w "$scratch/delivery-https" 2>/dev/null | tr -d '\r' | tr '\\' /)
    start_simulator 127.0.0.233 sim-https --user "$user" --password "$password" --calls 10 --first-id 7000 \
        --start "${today}T00:10:00" --tls-cert "$certs/self.pem" --tls-key "$certs/self.key"
    printf '[TQC]\r\nTvers=41\r\nttenantDomain=default\r\ncallLimit=0\r\nusername=%s\r\nquarnTxtPath=%s\r\nfromDate=%s\r\nhttps=1\r\nhttpsPin=%s\r\n' \
        "$user" "$delivery_https" "$today" "$pin" >"$home/tqc.ini"
    start_connector https -a 127.0.0.233 -u "$user" -p "$password" -i 2 -s
    wait_for "[ \$(count_lines '$scratch/delivery-https/quarnCdr.txt') -ge 10 ]" 90 ||
        bad "HTTPS: $(count_lines "$scratch/delivery-https/quarnCdr.txt") of 10 calls delivered; $(grep -a 'FAILED\|refused' "$home/tqc_log.txt" | tail -n 2)"
    stop_connector
    check_ids "$scratch/delivery-https/quarnCdr.txt" 7000 7010 "HTTPS with a pinned certificate"
    local record
    record=$(curl -s http://127.0.0.233/sim/requests || true)
    if grep -q '"tls":true' <<<"$record" && ! grep -q '"tls":false' <<<"$record"; then
        ok "HTTPS: the salt and the CDR requests came over TLS"
    else
        bad "HTTPS: requests not over TLS: $(head -c 300 <<<"$record")"
    fi
    # Another certificate under the same address: refused before anything is sent.
    kill -TERM "${sim_pids[-1]}" 2>/dev/null || true
    wait "${sim_pids[-1]}" 2>/dev/null || true
    start_simulator 127.0.0.233 sim-https-other --user "$user" --password "$password" --calls 10 --first-id 7000 \
        --start "${today}T00:10:00" --tls-cert "$certs/other.pem" --tls-key "$certs/other.key"
    start_connector https-other -a 127.0.0.233 -u "$user" -p "$password" -i 2 -s
    if wait_for "grep -aq 'Certificate of 127.0.0.233 refused: pin mismatch' '$home/tqc_log.txt'" 60; then
        ok "HTTPS: a changed certificate is refused (pin mismatch)"
    else
        bad "HTTPS: a changed certificate was not refused: $(grep -a 'FAILED\|refused' "$home/tqc_log.txt" | tail -n 2)"
    fi
    stop_connector
    record=$(curl -s http://127.0.0.233/sim/requests || true)
    if [ "$record" = "[]" ]; then ok "HTTPS: nothing sent to the changed certificate"; else
        bad "HTTPS: sent to the changed certificate: $(head -c 300 <<<"$record")"; fi
    check_ids "$scratch/delivery-https/quarnCdr.txt" 7000 7010 "HTTPS after the refusal"

    echo "== windows: the unit tests"
    local test_exe name
    for test_exe in "$tests"/test_*.exe; do
        name=$(basename "$test_exe" .exe)
        rc=0
        mkdir -p "$scratch/$name"
        # Under Wine the test log reaches a file, not a redirected stdout.
        (cd "$scratch/$name" && timeout 300 wine "$test_exe" -o "$name.txt,txt" >"$scratch/$name.out" 2>&1) ||
            rc=$?
        if [ "$rc" -eq 0 ]; then
            ok "$name: $(grep -a '^Totals:' "$scratch/$name/$name.txt" | tr -d '\r')"
        else
            bad "$name: exit status $rc"
            { grep -a -A2 "^FAIL" "$scratch/$name/$name.txt" | head -n 40 || tail -n 5 "$scratch/$name.out"; } | tr -d '\r'
        fi
    done

    echo "== windows: killed during its poll cycle and started again"
    # A live feed: every poll (each second) brings new calls, so each kill meets the cycle somewhere.
    # Calls from yesterday on, and a tqc.ini that asks from there (the password stays in the credential store).
    local yesterday
    yesterday=$(date -d yesterday +%Y-%m-%d)
    start_simulator 127.0.0.232 sim-kill --user "$user" --password "$password" --calls 300 --first-id 5000 \
        --start "${yesterday}T12:00:00" --rate 15
    printf '[TQC]\r\nTvers=41\r\nttenantDomain=default\r\ncallLimit=0\r\nusername=%s\r\nquarnTxtPath=%s-kill\r\nfromDate=%s\r\nlastCallId=4999\r\n' \
        "$user" "$delivery_win" "$yesterday" >"$home/tqc.ini"
    local kills=0 moment tmp_seen=0
    # quarnCdr.tmp lives in %TEMP%: with the delivery folder not there yet, the first calls wait in it (a file that
    # lives a few milliseconds between an answer and its hand-over is no sure sight otherwise).
    start_connector kill-tmp -a 127.0.0.232 -i 1 -s
    wait_for "[ -s '$temp/quarnCdr.tmp' ]" 30 && tmp_seen=1
    stop_connector
    mkdir -p "$scratch/delivery-kill"
    for moment in answer hand-over answer hand-over time time; do
        start_connector "kill-$kills" -a 127.0.0.232 -i 1 -s
        case $moment in
        answer) # quarnCdr.tmp grows: an answer is being written
            wait_for "[ -s '$temp/quarnCdr.tmp' ]" 30 && tmp_seen=1 ;;
        hand-over) # quarnCdr.txt grows: the hand-over or the position's save follows
            local size
            size=$(stat -c %s "$scratch/delivery-kill/quarnCdr.txt" 2>/dev/null || echo 0)
            wait_for "[ \$(stat -c %s '$scratch/delivery-kill/quarnCdr.txt' 2>/dev/null || echo 0) -gt $size ]" 30 || true ;;
        time) sleep "$((2 + RANDOM % 4)).$((RANDOM % 10))" ;;
        esac
        stop_connector
        kills=$((kills + 1))
    done
    # The last run catches up: its answers stop bringing the calls of the first 300.
    start_connector kill-last -a 127.0.0.232 -i 1 -s
    sleep 8
    stop_connector
    local last
    last=$(awk '$2 >= 5000 {print $2}' "$scratch/delivery-kill/quarnCdr.txt" 2>/dev/null | sort -n | tail -n 1 || true)
    if [ -n "$last" ] && [ "$last" -ge 5299 ]; then
        check_ids "$scratch/delivery-kill/quarnCdr.txt" 5000 $((last + 1)) "$kills kills and restarts"
    else
        bad "$kills kills and restarts: the feed's calls were not delivered (last id ${last:-none})"
    fi
    if grep -q "Recovery:" "$home/tqc_log.txt"; then
        echo "   note: $(grep -c 'Recovery:' "$home/tqc_log.txt") recovery lines logged after the kills"
    fi
    if [ "$tmp_seen" -eq 1 ]; then ok "quarnCdr.tmp written in %TEMP%"; else
        bad "no quarnCdr.tmp seen in %TEMP% ($temp)"; fi
    if all_crlf "$scratch/delivery-kill/quarnCdr.txt"; then ok "quarnCdr.txt after the kills: whole CR LF lines"; else
        bad "quarnCdr.txt after the kills: a line cut or without CR LF"; fi

    echo "== windows: the Windows service under Wine's service control manager"
    # The service outlives each wine command only while the Wine server stays: a persistent one (the running one
    # cannot be made so, it ends first), ended by stop_everything (wineserver -k).
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    wineserver -p
    # Under Wine the service runs as the prefix's user, whose credential store holds the password the earlier stages
    # stored: gone, the service's password can come from its file alone.
    wine reg delete 'HKCU\Software\Wine\Credential Manager' /f >/dev/null 2>&1 || true
    local exe="$deploy/bin/TQuarnConnector.exe" svc_home service_win delivery_service key
    svc_home="$(winepath -u 'C:\ProgramData' 2>/dev/null | tr -d '\r')/TQuarn Connector"
    key='HKLM\SYSTEM\CurrentControlSet\Services\tquarn-connector'
    mkdir -p "$scratch/delivery-service"
    delivery_service=$(winepath -w "$scratch/delivery-service" 2>/dev/null | tr -d '\r' | tr '\\' /)
    service_state() { wine sc query tquarn-connector 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4}'; }
    service_exit() { wine sc query tquarn-connector 2>/dev/null | tr -d '\r' | awk '/'"$1"'/ {print $3}'; }
    # admin_command NAME TEXT WHAT ARGS...: the program with ARGS ends with 0 and says TEXT.
    admin_command() {
        local name=$1 text=$2 what=$3 status=0
        shift 3
        timeout 200 wine "$exe" "$@" >"$scratch/$name.out" 2>&1 || status=$?
        if [ "$status" -eq 0 ] && grep -q "$text" "$scratch/$name.out"; then ok "$what"; else
            bad "$what: exit status $status, $(tr '\r\n' '  ' <"$scratch/$name.out")"; fi
    }
    rc=0
    timeout 60 wine "$exe" --install-service >"$scratch/svc-install.out" 2>"$scratch/svc-install.err" || rc=$?
    local config
    config=$(wine reg query "$key" 2>/dev/null | tr -d '\r')
    if [ "$rc" -eq 0 ] && grep -q 'registrato' "$scratch/svc-install.out" &&
        grep -q 'ImagePath.*"[A-Z]:\\.*\\TQuarnConnector\.exe" --headless --service$' <<<"$config" &&
        grep -q 'Start *REG_DWORD *0x2$' <<<"$config" && grep -q 'ObjectName.*LocalSystem' <<<"$config" &&
        wine reg query "$key\\Parameters" /v InstallingUser 2>/dev/null | grep -q 'S-1-5-' && [ -d "$svc_home/tmp" ]; then
        ok "--install-service: registered (automatic, LocalSystem, the quoted program with --headless --service), the installing user recorded, $svc_home and its tmp made"
    else
        bad "--install-service: exit status $rc; $(tr '\r\n' '  ' <"$scratch/svc-install.out" "$scratch/svc-install.err"); $(tr '\n' ' ' <<<"$config")"
    fi
    admin_command svc-again 'già registrato' "--install-service a second time: the registration brought up to date" \
        --install-service
    rc=0
    printf '%s\n' "$password" | timeout 60 wine "$exe" --service-password >"$scratch/svc-password.out" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ] && [ -s "$svc_home/tquarn-connector.password" ] &&
        ! grep -qF "$password" "$svc_home/tquarn-connector.password" "$scratch/svc-password.out"; then
        ok "--service-password: the password from standard input stored encrypted, not shown"
    else
        bad "--service-password: exit status $rc, $(tr '\r\n' '  ' <"$scratch/svc-password.out")"
    fi

    start_simulator 127.0.0.234 sim-service --user "$user" --password "$password" --calls 30 --first-id 9000 \
        --start "${today}T00:10:00"
    printf '[TQC]\r\nTvers=41\r\nttenantDomain=default\r\ncallLimit=0\r\ntaddress=127.0.0.234\r\nusername=%s\r\nquarnTxtPath=%s\r\nfromDate=%s\r\nupdateInterval=1\r\n' \
        "$user" "$delivery_service" "$today" >"$svc_home/tqc.ini"
    wine sc start tquarn-connector >/dev/null 2>&1 || true
    if wait_for '[ "$(service_state)" = RUNNING ]' 60; then ok "sc start: RUNNING"; else
        bad "sc start: the service is $(service_state) (exit $(service_exit WIN32_EXIT_CODE)/$(service_exit SERVICE_EXIT_CODE))"; fi
    wait_for "[ \$(count_lines '$scratch/delivery-service/quarnCdr.txt') -ge 30 ]" 90 ||
        bad "service: $(count_lines "$scratch/delivery-service/quarnCdr.txt") of 30 calls delivered; $(grep -a 'FAILED\|not used' "$svc_home/tqc_log.txt" 2>/dev/null | tail -n 2)"
    if grep -aq 'Exchange password: the service credential tquarn-connector.password' "$svc_home/tqc_log.txt" &&
        [ -e "$svc_home/tmp/quarnCdr.lock" ] && ! grep -aqF "$password" "$svc_home/tqc_log.txt"; then
        ok "service: the password from its file (not logged), its temporary files in $svc_home/tmp, its log beside tqc.ini"
    else
        bad "service: $(ls -A "$svc_home/tmp" | tr '\n' ' '); $(grep -a 'password' "$svc_home/tqc_log.txt" | tail -n 1)"
    fi
    # The status query through the service's pipe, as a monitoring agent runs it: the state is the exit status.
    rc=0
    timeout 60 wine "$exe" --status --service >"$scratch/svc-status.out" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ] && grep -q '^TQUARN CONNECTOR OK - .* | last_poll_age=.*delivered=30c' "$scratch/svc-status.out"; then
        ok "--status --service: OK with the service's figures, exit status 0"
    else
        bad "--status --service: exit status $rc, $(tr '\r\n' '  ' <"$scratch/svc-status.out")"
    fi
    # A copy started by hand in the service's folder finds it taken and ends without polling.
    admin_command svc-second 'già in esecuzione' "a second copy in the service's folder ends at once" \
        --headless --service
    wine sc stop tquarn-connector >/dev/null 2>&1 || true
    if wait_for '[ "$(service_state)" = STOPPED ]' 150 && [ "$(service_exit WIN32_EXIT_CODE)" = 0 ] &&
        grep -aq 'Stop asked for by the service control manager (stop)' "$svc_home/tqc_log.txt" &&
        grep -aq 'Stopped cleanly' "$svc_home/tqc_log.txt" && [ ! -e "$svc_home/tqc.lock" ]; then
        ok "sc stop: STOPPED with exit code 0, the log says the stop was clean, the lock given up"
    else
        bad "sc stop: $(service_state), exit code $(service_exit WIN32_EXIT_CODE); $(tail -n 2 "$svc_home/tqc_log.txt" | tr -d '\r')"
    fi
    rc=0
    timeout 60 wine "$exe" --status --service >"$scratch/svc-status-stopped.out" 2>&1 || rc=$?
    if [ "$rc" -eq 3 ] && grep -q '^TQUARN CONNECTOR UNKNOWN - no connector runs' "$scratch/svc-status-stopped.out"; then
        ok "--status --service with the service stopped: UNKNOWN, exit status 3"
    else
        bad "--status --service with the service stopped: exit status $rc, $(tr '\r\n' '  ' <"$scratch/svc-status-stopped.out")"
    fi
    check_ids "$scratch/delivery-service/quarnCdr.txt" 9000 9030 "the service"

    # A password file that was damaged: the start names it in the log and ends with 3 (1066: the service's own code).
    cp "$svc_home/tquarn-connector.password" "$scratch/password.kept"
    local byte
    byte=$(od -An -tu1 -j60 -N1 "$svc_home/tquarn-connector.password" | tr -d ' ')
    printf "\\x$(printf %02x $((byte ^ 1)))" | dd of="$svc_home/tquarn-connector.password" bs=1 seek=60 conv=notrunc 2>/dev/null
    wine sc start tquarn-connector >/dev/null 2>&1 || true
    if wait_for '[ "$(service_state)" = STOPPED ]' 60 && [ "$(service_exit WIN32_EXIT_CODE)" = 1066 ] &&
        [ "$(service_exit SERVICE_EXIT_CODE)" = 3 ] &&
        grep -aq 'Service credential not used: .*tquarn-connector.password is damaged' "$svc_home/tqc_log.txt"; then
        ok "a damaged password file: named in the log, the service stops with its exit status 3"
    else
        bad "a damaged password file: $(service_state), exit $(service_exit WIN32_EXIT_CODE)/$(service_exit SERVICE_EXIT_CODE); $(grep -a 'credential' "$svc_home/tqc_log.txt" | tail -n 1 | tr -d '\r')"
    fi
    cp "$scratch/password.kept" "$svc_home/tquarn-connector.password"

    # Removed while it runs: stopped first (cleanly), then deleted; its folder stays.
    wine sc start tquarn-connector >/dev/null 2>&1 || true
    wait_for '[ "$(service_state)" = RUNNING ]' 60 || bad "sc start before the removal: $(service_state)"
    local stops
    stops=$(grep -ac 'Stopped cleanly' "$svc_home/tqc_log.txt" || true)
    rc=0
    timeout 200 wine "$exe" --uninstall-service >"$scratch/svc-uninstall.out" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ] && grep -q 'rimosso' "$scratch/svc-uninstall.out" && ! wine sc query tquarn-connector >/dev/null 2>&1 &&
        [ "$(grep -ac 'Stopped cleanly' "$svc_home/tqc_log.txt")" -gt "$stops" ] && [ -f "$svc_home/tqc.ini" ] &&
        grep -q "^lastCallId=9029" "$svc_home/tqc.ini"; then
        ok "--uninstall-service while it runs: stopped cleanly, removed (sc query fails), tqc.ini and its position stay"
    else
        bad "--uninstall-service: exit status $rc, $(tr '\r\n' '  ' <"$scratch/svc-uninstall.out"); $(service_state)"
    fi
    admin_command svc-uninstall-again 'non è registrato' "--uninstall-service again: nothing to remove" \
        --uninstall-service
    check_ids "$scratch/delivery-service/quarnCdr.txt" 9000 9030 "the service after its restarts"

    echo "windows: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

if [ "${1:-}" = "--inside" ]; then
    shift
    export WINEPREFIX=$1/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
    inside "$@"
    exit
fi

# ---------------------------------------------------------------------------------------------------------
# Outside: packages, the toolchain, the cross build and the deployment folder.

linux_build=${1:-"$root/build"}
start=$SECONDS

packages=(g++-mingw-w64-x86-64-posix wine64 wine xvfb xauth iproute2 openssl curl)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "== windows: installing ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

toolchains=${TQC_TOOLCHAINS:-}
if [ -z "$toolchains" ]; then
    dir=$root
    while [ "$dir" != / ]; do
        [ -f "$dir/shared/toolchains/$qt_name.tar.xz" ] && toolchains=$dir/shared/toolchains && break
        dir=$(dirname "$dir")
    done
fi
[ -n "$toolchains" ] && [ -f "$toolchains/$qt_name.tar.xz" ] ||
    die "no $qt_name.tar.xz in shared/toolchains beside or above $root (set TQC_TOOLCHAINS)"
cache=${TQC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tquarn-connector}
qt=$cache/$qt_name
stamp=$(stat -c '%s %Y' "$toolchains/$qt_name.tar.xz")
if [ "$(cat "$qt/.unpacked-from" 2>/dev/null)" != "$stamp" ]; then
    echo "== windows: unpacking $qt_name into $cache"
    rm -rf "$qt"
    mkdir -p "$cache"
    tar -C "$cache" -xJf "$toolchains/$qt_name.tar.xz"
    echo "$stamp" >"$qt/.unpacked-from"
fi

# The "windows" preset of CMakePresets.json: its binary folder, and the kit and toolchain from the environment.
build=$root/build-windows
mkdir -p "$build"
echo "== windows: cross-building in $build"
export TQC_TOOLCHAINS=$toolchains TQC_WINDOWS_QT=$qt
(cd "$root" && cmake --preset windows) >"$build/configure.log" 2>&1 ||
    die "configure failed: $(tail -n 30 "$build/configure.log")"
(cd "$root" && cmake --build --preset windows --parallel "$(nproc)") >"$build/build.log" 2>&1 ||
    die "build failed: $(grep -m 20 -E 'error|Error' "$build/build.log")"

scratch=$(mktemp -d /tmp/tqc-windows.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
deploy=$scratch/install
cmake --install "$build" --prefix "$deploy" >"$scratch/install.log" 2>&1 ||
    die "install failed: $(tail -n 20 "$scratch/install.log")"
for f in TQuarnConnector.exe Sigilbox.dll Rekordo1.dll Qt5Core.dll Qt5Gui.dll Qt5Widgets.dll Qt5Network.dll \
    libqt5keychain.dll platforms/qwindows.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll \
    tqc-per-user.txt; do
    [ -f "$deploy/bin/$f" ] || die "the install lacks bin/$f"
done
# The tests beside a copy of the same DLLs, with Qt's Test module.
tests=$scratch/tests
cp -r "$deploy/bin" "$tests"
rm "$tests/tqc-per-user.txt"
cp "$qt/bin/Qt5Test.dll" "$tests/"
find "$build/tests" -name 'test_*.exe' -exec cp {} "$tests/" \;
echo "   built and laid out in $((SECONDS - start)) s: $(ls "$deploy/bin" | tr '\n' ' ')"

# The simulator is a Linux program from the Linux build.
if [ ! -f "$linux_build/CMakeCache.txt" ]; then
    "$root/scripts/setup.sh" "$linux_build" -DTQC_WERROR=ON >/dev/null
fi
cmake --build "$linux_build" --target tqc-exchange-sim >"$scratch/sim-build.log" 2>&1 ||
    die "the simulator did not build: $(tail -n 20 "$scratch/sim-build.log")"

# A private loopback, so that the simulators' port 80 collides with nobody, and a private process tree: when
# its first process ends, or after the lifetime, everything started in it (Xvfb, Wine's server and programs,
# the simulators) ends with it.
rc=0
timeout "$lifetime" unshare --net --pid --fork --kill-child --mount-proc -- \
    bash "$root/scripts/test-windows.sh" --inside "$scratch" "$deploy" "$tests" "$linux_build/tools/tqc-exchange-sim" ||
    rc=$?
if [ "$rc" -eq 124 ]; then
    echo "!! windows: the stage did not end within $lifetime s"
    echo "windows: 0 passed, 1 failed"
fi
echo "   the Windows stage took $((SECONDS - start)) s"
exit "$rc"
