#!/usr/bin/env bash
# Takes the screenshots in docs/screenshots/ from the real program under Xvfb:
# the settings dialog in its three layouts (V4new, V3, V4), switched by
# clicking the radio buttons, the main window after the first poll against
# the exchange simulator, the main window while calls wait for delivery, and after a failed poll with its reason.
# Everything runs in a scratch folder with a throwaway
# keyring in a private D-Bus session, on a display of its own.
#   bash scripts/screenshots.sh [build-dir]       (default build/)
#   TQC_SHOT_DISPLAY=:58 ...                      another display number
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/session-helpers.sh"
address=127.0.0.222
user=admin
tenant=default
# A throwaway password for a throwaway exchange on loopback.
password=screenshot-password
out="$root/docs/screenshots"

# Saves window $1 as $2: a palette PNG without the metadata that would change
# at every run.
shoot() {
    import -window "$1" "$work/shot.png"
    convert "$work/shot.png" -strip -define png:compression-level=9 -define png:exclude-chunks=date,time "PNG8:$2"
}

# Starts the connector in the scratch folder with the arguments after $2, waits until its log shows $1, and saves
# its window as $2. The connector's process is $conn_pid.
start_and_shoot() {
    local pattern=$1 file=$2 window
    shift 2
    (cd "$work" && exec "$build/app/TQuarnConnector" "$@") >"$work/connector.out" 2>&1 &
    conn_pid=$!
    for _ in $(seq 100); do
        grep -q "$pattern" "$work/tqc_log.txt" 2>/dev/null && break
        sleep 0.2
    done
    sleep 1.5
    window=$(xdotool search --onlyvisible --name '^TQuarn Connector$' | head -n 1)
    shoot "$window" "$file"
}

# Places in the dialog (pixels from its top left corner) with the fonts of a
# Debian machine and the settings below: the three generation radio buttons
# and "Applica". Every click is checked by its effect on the picture.
RADIO_Y=42 V3_X=288 V4_X=350 V4NEW_X=420 APPLY_X=295 APPLY_Y=436

# Fails when two pictures are the same: a click that missed its button.
differ() {
    local pixels
    pixels=$(compare -metric AE "$1" "$2" null: 2>&1 || true)
    if [ "${pixels%% *}" = 0 ]; then
        echo "!! $(basename "$2") looks like $(basename "$1"): a click missed; adjust the places above" >&2
        return 1
    fi
}

click_in() {
    xdotool mousemove --window "$1" "$2" "$3" click 1
    sleep 0.7
}

inside() {
    local build=$1 work=$2
    trap stop_started EXIT
    unlock_throwaway_keyring
    start_simulator "$build" "$address" "$work/simulator" --lifetime 120 --user "$user" --password "$password" \
        --tenant "$tenant" --calls 42 --start "$(date +%Y-%m-%d)T00:10:00"

    (cd "$work" && exec "$build/app/TQuarnConnector") >"$work/connector.out" 2>&1 &
    conn_pid=$!
    local dialog
    dialog=$(timeout 30 xdotool search --sync --onlyvisible --name '^Impostazioni$' | head -n 1 || true)
    [ -n "$dialog" ] || {
        echo "!! the settings dialog did not appear; connector output:" >&2
        cat "$work/connector.out" >&2
        return 1
    }
    sleep 1
    shoot "$dialog" "$out/settings-v4new.png"
    click_in "$dialog" "$V3_X" "$RADIO_Y"
    shoot "$dialog" "$out/settings-v3.png"
    differ "$out/settings-v4new.png" "$out/settings-v3.png"
    click_in "$dialog" "$V4_X" "$RADIO_Y"
    shoot "$dialog" "$out/settings-v4.png"
    differ "$out/settings-v3.png" "$out/settings-v4.png"
    differ "$out/settings-v4new.png" "$out/settings-v4.png"
    click_in "$dialog" "$V4NEW_X" "$RADIO_Y"
    # "Applica": the dialog closes, the first poll goes out, the window shows.
    click_in "$dialog" "$APPLY_X" "$APPLY_Y"
    for _ in $(seq 100); do
        [ -s "$work/Tariffazione/quarnCdr.txt" ] && break
        sleep 0.2
    done
    [ -s "$work/Tariffazione/quarnCdr.txt" ] || {
        echo "!! no calls delivered; connector output:" >&2
        cat "$work/connector.out" >&2
        return 1
    }
    sleep 1
    local window
    window=$(xdotool search --onlyvisible --name '^TQuarn Connector$' | head -n 1)
    shoot "$window" "$out/main-window.png"

    # The status line while calls wait for delivery: the delivery folder gone,
    # new calls at the exchange, an unattended start polling every 5 s. The
    # display has no tray, so the minimised window stays on screen.
    kill -TERM "$conn_pid"
    wait "$conn_pid" 2>/dev/null || true
    mv "$work/Tariffazione" "$work/Tariffazione.away"
    curl -fsS -d "" "http://$address/sim/generate?count=3" >/dev/null
    start_and_shoot "ERROR in copying" "$out/main-window-waiting.png" -i 5 -s

    # A failed poll with its reason in sight: an address where nobody answers.
    kill -TERM "$conn_pid"
    wait "$conn_pid" 2>/dev/null || true
    mv "$work/Tariffazione.away" "$work/Tariffazione"
    start_and_shoot "REST API FAILED" "$out/main-window-failed.png" -a 127.0.0.254 -i 300 -s
    stop_started
    trap - EXIT
}

if [ "${1:-}" = "--inside" ]; then
    shift
    inside "$@"
    exit
fi

build=$(cd "${1:-"$root/build"}" && pwd)
display=${TQC_SHOT_DISPLAY:-:57}
for tool in Xvfb xdotool import gnome-keyring-daemon dbus-run-session curl; do
    command -v "$tool" >/dev/null || {
        echo "!! $tool missing: run scripts/setup.sh first" >&2
        exit 1
    }
done
if [ ! -x "$build/app/TQuarnConnector" ] || [ ! -x "$build/tools/tqc-exchange-sim" ]; then
    bash "$root/scripts/setup.sh" "$build" >/dev/null
fi

work=$(mktemp -d /tmp/tqc-shots.XXXXXX)
xvfb_pid=""
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/Tariffazione" "$work/home" "$out"

# The password reaches the dialog the way an older settings file carries it
# (scrambled, moved to the keyring at the first save), so nothing is typed.
# The delivery folder is relative to the working folder, which keeps the
# scratch folder's random name out of the pictures.
scrambled=$(printf '%s' "$password" | perl -pe 's/(.)/chr((ord($1) + 0x4B) % 256)/ges' | base64 -w0)
cat >"$work/tqc.ini" <<EOF2
[TQC]
Tvers=41
taddress=$address
username=$user
ttenantDomain=$tenant
pwd=$scrambled
updateInterval=5
callLimit=500
quarnTxtPath=Tariffazione
fromDate=$(date +%Y-%m-%d)
exclLocal=1
EOF2

Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp -auth /dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.1
done
sleep 0.5
# A display in use makes Xvfb give up, and its socket belongs to another server.
kill -0 "$xvfb_pid" 2>/dev/null || {
    xvfb_pid=""
    echo "!! Xvfb did not start on $display (in use? TQC_SHOT_DISPLAY picks another):" >&2
    cat "$work/xvfb.log" >&2
    exit 1
}
export DISPLAY=$display HOME="$work/home" TMPDIR="$work"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM XAUTHORITY
dbus-run-session -- bash "${BASH_SOURCE[0]}" --inside "$build" "$work" \
    2> >(grep -v "Failed to set fd limit" >&2)
ls -l "$out"
