#!/usr/bin/env bash
# The Linux system service under a real systemd: a Debian 12 tree made with debootstrap is booted with
# systemd-nspawn (systemd as PID 1 of the container, a network of its own with only loopback), and the README's
# set-up ("Running as a service") is carried out there with the README's own commands, taken from it line by
# line: the package installed with apt, its user from sysusers.d, a tqc.ini written by hand, the password as an
# encrypted credential (typed at a terminal, as systemd-ask-password wants it), the delivery folder's drop-in,
# systemctl enable --now. The exchange simulator plays the exchange on 127.0.0.2:80 inside the container.
# It checks:
#   - the service comes up active (running), Type=notify with its STATUS= line, the password taken from the
#     credential, its log lines in the journal with their levels and nothing refused by the sandboxing;
#   - every call delivered to quarnCdr.txt exactly once, across a restart, a watchdog kill and a reboot;
#   - tquarn-connector --status --service: OK (0) for root and for a member of the group tquarn-connector,
#     UNKNOWN (3) for another user and once the service is stopped;
#   - systemctl stop ends it cleanly (exit status 0, nothing left beside tqc.ini);
#   - a program stopped with SIGSTOP is killed by the watchdog (WatchdogSec=) and started again;
#   - an incomplete configuration (no password) ends the start with 3 and is not restarted;
#   - after a reboot the enabled service starts by itself and goes on from the last delivered call;
# and prints the exposure that systemd-analyze security gives the unit.
#   bash scripts/service-boot.sh [package.deb [tqc-exchange-sim]]
# Defaults: build-release/tquarn-connector_1.0.0_amd64.deb (scripts/check-package.sh makes it) and the test
# build's build/tools/tqc-exchange-sim. Needs root, debootstrap and systemd-container (systemd-nspawn), cgroups,
# and the Debian archive (TQC_DEBIAN_MIRROR, default http://deb.debian.org/debian) for the tree and the
# package's dependencies, about 130 MB; nothing else leaves the machine. The tree lives in a scratch folder
# under /var/tmp and is removed at the end, with the container, whatever the outcome.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deb=$(realpath "${1:-$root/build-release/tquarn-connector_1.0.0_amd64.deb}")
sim=$(realpath "${2:-$root/build/tools/tqc-exchange-sim}")
mirror=${TQC_DEBIAN_MIRROR:-http://deb.debian.org/debian}
address=127.0.0.2
user=cdruser
# A throwaway password for a throwaway exchange, with a blank and a letter outside ASCII.
password='Sim-Pässwort 42'
start=$SECONDS

fail() {
    echo "!! service boot: $*" >&2
    exit 1
}
ok() { echo "   ok: $*"; }

[ "$(id -u)" -eq 0 ] || fail "run it as root (debootstrap, systemd-nspawn)"
for tool in debootstrap systemd-nspawn nsenter pgrep; do
    command -v "$tool" >/dev/null || fail "$tool not found (apt-get install debootstrap systemd-container)"
done
[ -f "$deb" ] || fail "no package $deb: bash scripts/check-package.sh makes it"
[ -x "$sim" ] || fail "no simulator $sim: cmake --build build --target tqc-exchange-sim"

# The README's commands, as the set-up lists them: the line of a code block (indented by seven blanks) that
# starts with PATTERN, found exactly once.
section=$(awk '/^## Running as a service/ { on = 1 } /^\*\*Status for monitoring/ { on = 0 } on' "$root/README.md")
readme() {
    local lines
    lines=$(grep -E "^       $1" <<<"$section" | sed 's/^       //' || true)
    [ -n "$lines" ] && [ "$(wc -l <<<"$lines")" -eq 1 ] ||
        fail "README, \"Running as a service\": no single command line matching '$1' (${lines:-none})"
    printf '%s\n' "$lines"
}
apt_line=$(grep -oE '`apt install \./tquarn-connector_[^`]*\.deb`' <<<"$section" | head -n 1 | tr -d '`')
[ -n "$apt_line" ] || fail "README, \"Running as a service\": no apt install line"
sysusers_line=$(readme 'systemd-sysusers ')
folder_line=$(readme 'install -d -o tquarn-connector .* /var/lib/tquarn-connector$')
ini_line=$(readme 'install -o tquarn-connector .* tqc\.ini /var/lib/tquarn-connector/$')
credstore_line=$(readme 'mkdir -p -m 0700 /etc/credstore')
ask_line=$(readme 'systemd-ask-password ')
password_dropin_line=$(readme 'mkdir -p /etc/systemd/system/tquarn-connector\.service\.d')
delivery_line=$(readme 'install -d .* /srv/cdr$')
delivery_dropin_line=$(readme 'printf .*ReadWritePaths=')
reload_line=$(readme 'systemctl daemon-reload')
enable_line=$(readme 'systemctl enable --now tquarn-connector')

scratch=$(mktemp -d /var/tmp/tqc-service-boot.XXXXXX)
tree=$scratch/root
machine=tqc-service-boot-$$
boot_pid=
leader=
nspawn_flags=(--register=no)
# Without systemd as the host's PID 1 there is no manager to make the container a unit: it stays in this one.
[ -d /run/systemd/system ] || nspawn_flags+=(--keep-unit)

# Commands inside the booted container, as its root.
inside() {
    nsenter -t "$leader" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive bash -c "cd /root && $1"
}
value() { inside "systemctl show -p $1 --value tquarn-connector"; }

poweroff() {
    [ -n "$boot_pid" ] || return 0
    if kill -0 "$boot_pid" 2>/dev/null && [ -n "$leader" ]; then
        inside 'systemctl poweroff' >/dev/null 2>&1 || true
    fi
    for _ in $(seq 300); do
        kill -0 "$boot_pid" 2>/dev/null || break
        sleep 0.2
    done
    if kill -0 "$boot_pid" 2>/dev/null; then
        # nspawn asks the container's systemd to power off on SIGTERM; the timeout around it ends it at the latest.
        pkill -TERM -P "$boot_pid" -x systemd-nspawn 2>/dev/null || true
        sleep 10
        pkill -KILL -P "$boot_pid" -x systemd-nspawn 2>/dev/null || true
    fi
    local rc=0
    wait "$boot_pid" || rc=$?
    boot_pid=
    leader=
    return "$rc"
}

cleanup() {
    local rc=$?
    poweroff || true
    # nspawn leaves its propagation folder behind where /run is no tmpfs.
    rm -rf --one-file-system "/run/systemd/nspawn/propagate/$machine" "/run/systemd/nspawn/propagate/$machine-prepare"
    if findmnt -R "$tree" >/dev/null 2>&1; then
        echo "!! service boot: something is still mounted under $tree; it is left in place" >&2
    else
        rm -rf --one-file-system "$scratch"
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

boot() {
    timeout -k 10 900 systemd-nspawn -q -D "$tree" -M "$machine" -b --private-network "${nspawn_flags[@]}" \
        --console=pipe </dev/null >"$scratch/boot-$1.log" 2>&1 &
    boot_pid=$!
    local nspawn=
    for _ in $(seq 150); do
        nspawn=$(pgrep -P "$boot_pid" -x systemd-nspawn || true)
        [ -n "$nspawn" ] && leader=$(pgrep -P "$nspawn" -x systemd || true)
        [ -n "$leader" ] && break
        kill -0 "$boot_pid" 2>/dev/null || break
        sleep 0.2
    done
    [ -n "$leader" ] || fail "systemd did not start in the container: $(tail -n 20 "$scratch/boot-$1.log")"
    local state
    state=$(inside 'timeout 120 systemctl is-system-running --wait' || true)
    [ "$state" = running ] ||
        fail "the container's systemd is '$state' after boot $1: $(inside 'systemctl --failed --no-legend' || true)"
}

# Waits (at most 60 s) for the service's STATUS= line to contain TEXT.
wait_status() {
    local status=
    for _ in $(seq 300); do
        status=$(value StatusText)
        [[ $status == *"$1"* ]] && return 0
        sleep 0.2
    done
    fail "the service's status is '$status', not '$1'; its journal: $(inside 'journalctl -u tquarn-connector -n 15 -o cat --no-pager')"
}

# Checks that quarnCdr.txt holds N calls, each once.
delivered() {
    local lines twice
    lines=$(inside 'wc -l </srv/cdr/quarnCdr.txt')
    twice=$(inside "awk '{ print \$2 }' /srv/cdr/quarnCdr.txt | sort | uniq -d | head -n 3")
    [ -z "$twice" ] || fail "calls delivered twice ($2): ids $twice"
    [ "$lines" -eq "$1" ] || fail "$lines calls in quarnCdr.txt, $1 expected ($2)"
    ok "$1 calls in /srv/cdr/quarnCdr.txt, each once ($2)"
}

# Asks the simulator for N more calls.
more_calls() {
    inside "exec 3<>/dev/tcp/$address/80 && printf 'POST /sim/generate?count=$1 HTTP/1.1\r\nHost: $address\r\nContent-Length: 0\r\nConnection: close\r\n\r\n' >&3 && head -n 1 <&3" |
        grep -q ' 200 ' || fail "the simulator did not generate $1 more calls"
}

status_query() { # USER: prints the line, then the exit status
    local rc=0 out
    out=$(inside "runuser -u $1 -- tquarn-connector --status --service" 2>&1) || rc=$?
    printf '%s\n%s\n' "$out" "$rc"
}

echo "== service boot: a Debian 12 tree in $tree"
debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,libcpp-httplib0.11 bookworm "$tree" "$mirror" \
    >"$scratch/debootstrap.log" 2>&1 || fail "debootstrap failed: $(tail -n 20 "$scratch/debootstrap.log")"
echo "$machine" >"$tree/etc/hostname"
cp "$deb" "$tree/root/"
install -m 0755 "$sim" "$tree/usr/local/bin/tqc-exchange-sim"
# The booted container has no network but loopback: the package's dependencies are fetched before, on the host's
# network, into apt's cache, from which the README's apt install takes them. apt answers its own question.
timeout -k 10 600 systemd-nspawn -q -D "$tree" -M "$machine-prepare" "${nspawn_flags[@]}" --pipe bash -c \
    "cd /root && apt-get update -q && apt-get install -y -q --download-only ./$(basename "$deb")" </dev/null \
    >"$scratch/download.log" 2>&1 || fail "fetching the package's dependencies failed: $(tail -n 20 "$scratch/download.log")"
echo 'APT::Get::Assume-Yes "true";' >"$tree/etc/apt/apt.conf.d/90assume-yes"
today=$(date +%Y-%m-%d)
# The exchange: the same calls at every start (--seed), ready before the connector.
cat >"$tree/etc/systemd/system/tqc-exchange-sim.service" <<UNIT
[Unit]
Description=Exchange simulator for the service check
Before=tquarn-connector.service

[Service]
Type=exec
ExecStart=/usr/local/bin/tqc-exchange-sim --address $address --port 80 --lifetime 900 --quiet --user $user --password "$password" --start ${today}T00:10:00 --calls 50
ExecStartPost=/bin/bash -c 'for i in {1..100}; do (exec 3<>/dev/tcp/$address/80) 2>/dev/null && exit 0; sleep 0.1; done; exit 1'

[Install]
WantedBy=multi-user.target
UNIT
ok "tree made, $(du -sm "$tree" | cut -f1) MiB with the package's dependencies in apt's cache"

boot 1
ok "boot 1: systemd $(inside 'systemctl --version | head -n 1 | cut -d" " -f2') is PID 1 of the container, running"

echo "== service boot: the README's set-up"
inside "$apt_line" >"$scratch/apt.log" 2>&1 || fail "$apt_line: $(tail -n 20 "$scratch/apt.log")"
inside '[ -f /usr/lib/systemd/system/tquarn-connector.service ] && ! systemctl -q is-enabled tquarn-connector' ||
    fail "the package did not bring a disabled tquarn-connector.service"
ok "1. $apt_line: the service is there, not enabled"
inside 'systemctl enable --now tqc-exchange-sim' >/dev/null 2>&1 || fail "the simulator did not start"

out=$(inside "$sysusers_line" 2>&1) || fail "$sysusers_line: $out"
inside 'id tquarn-connector && getent group tquarn-connector' >/dev/null || fail "$sysusers_line made no user: $out"
ok "2. $sysusers_line: $(inside 'id tquarn-connector')"

cat >"$tree/root/tqc.ini" <<INI
[TQC]
taddress=$address
username=$user
ttenantDomain=default
Tvers=41
quarnTxtPath=/srv/cdr
updateInterval=5
fromDate=$today
INI
inside "$folder_line && $ini_line" || fail "$folder_line; $ini_line"
ok "3. tqc.ini in /var/lib/tquarn-connector: $(inside 'stat -c "%U:%G %a" /var/lib/tquarn-connector/tqc.ini')"

inside "$credstore_line" || fail "$credstore_line"
# systemd-ask-password reads from a terminal: script(1) gives it one, and the password is typed once it asks.
inside "rm -f prompt.log; (for i in {1..100}; do grep -q 'Password del centralino' prompt.log 2>/dev/null && break; sleep 0.1; done
        sleep 0.5; printf '%s\r' '$password') | script -qfec '$ask_line' prompt.log >/dev/null" ||
    fail "$ask_line failed: $(cat "$tree/root/prompt.log" 2>/dev/null)"
stored=$(inside 'systemd-creds decrypt --name=tquarn-connector.password /etc/credstore.encrypted/tquarn-connector.password -')
[ "$stored" = "$password" ] || fail "the credential holds '$stored', not the password typed"
inside "$password_dropin_line" || fail "$password_dropin_line"
tpm=$(inside 'systemd-creds has-tpm2 >/dev/null 2>&1 && echo "with the TPM" || echo "with the machine key alone (no TPM)"')
ok "4. the password encrypted $tpm; systemd-creds said: $(grep -a -m 1 'Credential secret file' "$tree/root/prompt.log" | tr -d '\r' || true)"

inside "$delivery_line && $delivery_dropin_line" || fail "$delivery_line; $delivery_dropin_line"
ok "5. the delivery folder /srv/cdr and its drop-in"

out=$(inside "$reload_line && $enable_line" 2>&1) || fail "$enable_line: $out"
wait_status "riuscito: 50 linee importate"
[ "$(value SubState)" = running ] || fail "the service is $(value ActiveState) ($(value SubState))"
ok "6. $enable_line: active (running), STATUS=$(value StatusText)"

echo "== service boot: checks"
delivered 50 "first poll"
log=$(inside 'journalctl -u tquarn-connector -o cat --no-pager')
grep -qF "Exchange password: the service credential tquarn-connector.password" <<<"$log" ||
    fail "the password did not come from the credential: $log"
errors=$(inside 'journalctl -u tquarn-connector -p err -o cat --no-pager')
[ -z "$errors" ] || fail "errors in the journal: $errors"
refused=$(grep -E "Operation not permitted|Permission denied|Read-only file system|Address family not supported|Bad system call" <<<"$log" || true)
[ -z "$refused" ] || fail "the sandboxing refused something: $refused"
levels=$(inside 'journalctl -u tquarn-connector -o export --no-pager | grep -a "^PRIORITY=" | sort -u | tr "\n" " "')
grep -q "^\[1000\] " <<<"$log" && [[ $levels == *PRIORITY=6* ]] || fail "no log lines with their levels: $levels"
ok "journal: the program's lines with their levels ($levels), no error, nothing refused by the sandboxing"

result=$(status_query root)
[ "$(tail -n 1 <<<"$result")" = 0 ] && grep -q "^TQUARN CONNECTOR OK - " <<<"$result" ||
    fail "--status --service as root: $result"
ok "--status --service as root: $(head -n 1 <<<"$result" | cut -d'|' -f1)(exit 0)"
inside 'useradd -m monitor && usermod -aG tquarn-connector monitor && useradd -m stranger' ||
    fail "could not add the two users"
result=$(status_query monitor)
[ "$(tail -n 1 <<<"$result")" = 0 ] && grep -q "^TQUARN CONNECTOR OK - " <<<"$result" ||
    fail "--status --service as a member of the group: $result"
ok "--status --service as a member of the group tquarn-connector: OK (exit 0)"
result=$(status_query stranger)
[ "$(tail -n 1 <<<"$result")" = 3 ] && grep -q "^TQUARN CONNECTOR UNKNOWN - " <<<"$result" ||
    fail "--status --service as another user: $result"
ok "--status --service as another user: $(head -n 1 <<<"$result") (exit 3)"
inside '[ ! -e /home/monitor/.local ] && [ ! -e /home/stranger/.local ]' || fail "a status query made a folder"

more_calls 20
inside 'systemctl restart tquarn-connector' || fail "systemctl restart failed"
wait_status "riuscito: 20 linee importate"
delivered 70 "20 new calls polled after a restart"

inside 'systemctl stop tquarn-connector' || fail "systemctl stop failed"
[ "$(value Result)" = success ] && [ "$(value ExecMainStatus)" = 0 ] ||
    fail "systemctl stop: result $(value Result), exit status $(value ExecMainStatus)"
inside '[ ! -e /var/lib/tquarn-connector/tqc.sock ] && [ ! -e /var/lib/tquarn-connector/tqc.lock ]' ||
    fail "the stopped service left its socket or lock: $(inside 'ls -a /var/lib/tquarn-connector')"
result=$(status_query root)
[ "$(tail -n 1 <<<"$result")" = 3 ] || fail "--status --service once stopped: $result"
ok "systemctl stop: exit status 0, no socket or lock left; then --status --service: $(head -n 1 <<<"$result") (exit 3)"

inside 'systemctl start tquarn-connector' || fail "systemctl start failed"
wait_status "riuscito: 0 linee importate"
first=$(value MainPID)
restarts=$(value NRestarts)
inside "kill -STOP $first"
more_calls 5
echo "   (the main process $first is stopped; the watchdog ends it after WatchdogSec=$(value WatchdogUSec))"
for _ in $(seq 600); do
    [ "$(value NRestarts)" -gt "$restarts" ] && [ "$(value SubState)" = running ] && break
    sleep 0.2
done
[ "$(value NRestarts)" -gt "$restarts" ] && [ "$(value MainPID)" != "$first" ] ||
    fail "the watchdog did not restart the stopped program: $(inside 'journalctl -u tquarn-connector -n 10 -o cat --no-pager')"
inside 'journalctl -u tquarn-connector -o cat --no-pager | grep -q "Watchdog timeout"' || fail "no watchdog timeout in the journal"
wait_status "riuscito: 5 linee importate"
delivered 75 "5 new calls polled by the program that the watchdog started again"

dropin=/etc/systemd/system/tquarn-connector.service.d/password.conf
inside "mv $dropin /root/ && systemctl daemon-reload && systemctl restart tquarn-connector" >/dev/null 2>&1 &&
    fail "the service started without its password"
restarts=$(value NRestarts)
sleep "$(($(value RestartUSec | tr -dc 0-9) + 3))"
[ "$(value ExecMainStatus)" = 3 ] && [ "$(value ActiveState)" = failed ] && [ "$(value NRestarts)" = "$restarts" ] ||
    fail "without a password: exit status $(value ExecMainStatus), $(value ActiveState), restarts $restarts -> $(value NRestarts)"
inside "mv /root/password.conf $dropin && systemctl daemon-reload"
ok "without a password the start ends with 3 ($(inside 'journalctl -u tquarn-connector -o cat --no-pager | grep -o "configuration lacks [a-z ]*" | tail -n 1')), not started again"

exposure=$(inside 'systemd-analyze security tquarn-connector --no-pager' | grep -o 'Overall exposure level.*' || true)
ok "systemd-analyze security: $exposure"

echo "== service boot: a reboot"
poweroff || fail "the container did not power off cleanly"
# The same calls as before and 10 more.
sed -i 's/--calls 50$/--calls 85/' "$tree/etc/systemd/system/tqc-exchange-sim.service"
boot 2
wait_status "riuscito: 10 linee importate"
delivered 85 "after a reboot the enabled service started by itself and polled 10 new calls"
result=$(status_query monitor)
[ "$(tail -n 1 <<<"$result")" = 0 ] || fail "--status --service after the reboot: $result"
poweroff || fail "the container did not power off cleanly"
echo "== service boot passed in $((SECONDS - start)) s"
