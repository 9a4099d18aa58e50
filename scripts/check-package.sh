#!/usr/bin/env bash
# Builds the .deb from a build folder and checks it the way a user meets it:
# unpacked into a scratch root (dpkg-deb -x; nothing is installed on this
# machine), its files in their places, the program finding Sigilbox and
# Rekordo1 beside it, a rejected command line ending with status 100, and an
# unattended start through the installed launcher (-a/-u/-p/-i/-s) that
# delivers the exchange simulator's calls, once, ended after a few polls.
#   bash scripts/check-package.sh [build-dir]      (default build/)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/session-helpers.sh"
address=127.0.0.221
user=pkgcheck
# A throwaway password for a throwaway exchange on loopback.
password=pkgcheck-password
calls=7

inside() {
    local scratch=$1 prefix=$2 build=$3
    trap stop_started EXIT
    unlock_throwaway_keyring
    start_simulator "$build" "$address" "$scratch/simulator" --lifetime 120 --user "$user" \
        --password "$password" --calls "$calls" --start "$(date +%Y-%m-%d)T00:10:00"

    local folder="$HOME/.local/share/tquarn-connector"
    mkdir -p "$folder"
    cat >"$folder/tqc.ini" <<INI
[TQC]
Tvers=41
ttenantDomain=default
callLimit=0
quarnTxtPath=$scratch/delivery
fromDate=$(date +%Y-%m-%d)
INI
    "$prefix/bin/tquarn-connector" -a "$address" -u "$user" -p "$password" -i 2 -s \
        >"$scratch/connector.out" 2>&1 &
    conn_pid=$!
    local delivered=0
    for _ in $(seq 150); do
        delivered=$(count_lines "$scratch/delivery/quarnCdr.txt")
        [ "$delivered" -ge "$calls" ] && break
        kill -0 "$conn_pid" 2>/dev/null || fail "the installed program ended early: $(cat "$scratch/connector.out")"
        sleep 0.2
    done
    # A second start in the same folder brings the first one's window to the front and ends; the first goes on.
    local rc=0
    timeout 20 "$prefix/bin/tquarn-connector" -s >"$scratch/second.out" 2>&1 || rc=$?
    [ "$rc" -eq 0 ] || fail "a second connector in the same folder: exit status $rc, 0 expected"
    grep -q "window brought to the front" "$folder/tqc_log.txt" ||
        fail "a second start in the same folder did not reach the first one"
    sleep 3 # the next poll asks from the last call again: nothing may be delivered twice
    kill -0 "$conn_pid" 2>/dev/null || fail "the installed program ended early: $(cat "$scratch/connector.out")"
    stop_started
    trap - EXIT
    delivered=$(count_lines "$scratch/delivery/quarnCdr.txt")
    [ "$delivered" -eq "$calls" ] || fail "$delivered calls delivered, $calls expected"
    [ -z "$(awk '{print $2}' "$scratch/delivery/quarnCdr.txt" | sort | uniq -d)" ] || fail "a call was delivered twice"
    local answers
    answers=$(grep -c "API response is correct" "$folder/tqc_log.txt" || true)
    [ "$answers" -ge 2 ] || fail "$answers answers logged in $folder/tqc_log.txt, two or more expected"
    ok "unattended start: $delivered calls delivered once over $answers polls; tqc.ini and tqc_log.txt in $folder"
    ok "a second start in the same folder brought the running window to the front and ended with status 0"
}

fail() {
    echo "!! package check: $*" >&2
    exit 1
}
ok() { echo "   ok: $*"; }
count_lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }

if [ "${1:-}" = "--inside" ]; then
    shift
    inside "$@"
    exit
fi

build=$(cd "${1:-"$root/build"}" && pwd)
start=$SECONDS
scratch=$(mktemp -d /tmp/tqc-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

echo "== package check: building the .deb from $build"
cmake --build "$build" --target TQuarnConnector tqc-exchange-sim >"$scratch/build.log" 2>&1 ||
    fail "build failed: $(tail -n 20 "$scratch/build.log")"
(cd "$build" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1 ||
    fail "cpack failed: $(tail -n 20 "$scratch/cpack.log")"
deb=$(ls "$scratch"/out/*.deb)
cp "$deb" "$build/"
echo "   $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB, copied to $build"

control=$(dpkg-deb -f "$deb" Package Depends Recommends)
[ "$(dpkg-deb -f "$deb" Package)" = tquarn-connector ] || fail "package name: $control"
for dep in libqt5widgets5 libqt5network5 libqt5keychain1 libsecret-1-0; do
    grep -q "^Depends:.*\b$dep\b" <<<"$control" || fail "Depends lacks $dep: $control"
done
grep -q "^Recommends:.*gnome-keyring" <<<"$control" || fail "Recommends lacks gnome-keyring: $control"
ok "control: $(grep '^Depends' <<<"$control" | cut -c1-100)..."

dpkg-deb -x "$deb" "$scratch/root"
prefix="$scratch/root/usr"
libdir=$(cd "$prefix" && dirname "$(find . -name 'libSigilbox.so.1' | head -n 1)")
[ "$libdir" != . ] || fail "libSigilbox.so.1 missing"
for f in bin/TQuarnConnector bin/tquarn-connector "$libdir/libSigilbox.so.1" "$libdir/libRekordo1.so.1" \
    share/applications/tquarn-connector.desktop share/tquarn-connector/autostart/tquarn-connector.desktop; do
    [ -e "$prefix/$f" ] || fail "$f missing"
done
for size in 16 24 32 48 64 128 256; do
    identify -format '%wx%h' "$prefix/share/icons/hicolor/${size}x${size}/apps/tquarn-connector.png" |
        grep -qx "${size}x${size}" || fail "icon ${size}x${size} missing or of the wrong size"
done
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$prefix/share/applications/tquarn-connector.desktop" \
        "$prefix/share/tquarn-connector/autostart/tquarn-connector.desktop" || fail "desktop entries invalid"
fi
ok "files: program, launcher, both libraries in usr/${libdir#./}, desktop entries, seven icon sizes"

# The unpacked program must take the libraries beside it, not the build tree's.
libs=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/TQuarnConnector")
for lib in libSigilbox.so.1 libRekordo1.so.1; do
    grep -q "$lib => $scratch/root/" <<<"$libs" || fail "$lib is not found in the unpacked tree: $(grep "$lib" <<<"$libs")"
done
ok "libraries found through RUNPATH $(readelf -d "$prefix/bin/TQuarnConnector" | grep -o 'RUNPATH.*' | cut -d'[' -f2 | tr -d ']')"

export QT_QPA_PLATFORM=offscreen HOME="$scratch/home" TMPDIR="$scratch/tmp"
unset LD_LIBRARY_PATH DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS TQC_HOME XDG_DATA_HOME
mkdir -p "$HOME" "$TMPDIR" "$scratch/delivery"
cd "$scratch"
rc=0
out=$("$prefix/bin/TQuarnConnector" -x 2>&1) || rc=$?
[ "$rc" -eq 100 ] && [ -z "$out" ] || fail "-x: exit status $rc, output '$out' (100 and nothing expected)"
rc=0
out=$("$prefix/bin/tquarn-connector" -x 2>&1) || rc=$?
[ "$rc" -eq 100 ] && [ -z "$out" ] || fail "launcher -x: exit status $rc, output '$out' (100 and nothing expected)"
[ "$(stat -c %a "$HOME/.local/share/tquarn-connector")" = 700 ] || fail "the launcher's folder is not private"
ok "rejected command line: exit status 100, no output (program and launcher)"

dbus-run-session -- bash "$root/scripts/check-package.sh" --inside "$scratch" "$prefix" "$build" \
    2> >(grep -v "Failed to set fd limit" >&2)
echo "== package check passed in $((SECONDS - start)) s"
