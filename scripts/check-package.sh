#!/usr/bin/env bash
# Builds the .deb from a release tree of its own (build-release/, the
# "release" preset: no tests, tools, benchmarks or test seams, with Debian's
# hardening flags) and checks it the way a packager and a user meet it:
# lintian, no Sigilbox test seam exported, no unversioned library link, only
# the launcher in /usr/bin; then unpacked into a scratch root (dpkg-deb -x;
# nothing is installed on this machine): its files in their places, the
# program finding Sigilbox and Rekordo1 beside it, a rejected command line
# ending with status 100, and an unattended start through the installed
# launcher (-a/-u/-p/-i/-s) that delivers the exchange simulator's calls,
# once, ended after a few polls. It also checks that cpack refuses the test
# build, which exports the seams.
#   bash scripts/check-package.sh [build-dir]
# build-dir (default build/) is the test build: it provides the simulator.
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
    [ ! -e "$scratch/tqc.ini" ] && [ ! -e "$scratch/tqc_log.txt" ] ||
        fail "the program left tqc.ini or its log in the folder it was started from"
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

release="$root/build-release"
start=$SECONDS
scratch=$(mktemp -d /tmp/tqc-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
build_dir=${1:-"$root/build"}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    # A fresh copy has no test build yet: one is configured; only the simulator and Sigilbox are built from it.
    echo "== package check: no test build in $build_dir, configuring one for the exchange simulator"
    cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$scratch/configure-test.log" 2>&1 ||
        fail "configuring the test build failed: $(tail -n 20 "$scratch/configure-test.log")"
fi
build=$(cd "$build_dir" && pwd)

# Debian's hardening flags; CMake takes no CPPFLAGS, so they join CXXFLAGS.
flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
flags="$flags $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)"
ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
echo "== package check: building the release tree $release"
(cd "$root" && cmake --preset release -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$ldflags") >"$scratch/configure.log" 2>&1 ||
    fail "configuring the release tree failed: $(tail -n 20 "$scratch/configure.log")"
# The release tree holds only what the package needs.
cmake --build "$release" --parallel "$(nproc)" >"$scratch/build.log" 2>&1 ||
    fail "release build failed: $(tail -n 20 "$scratch/build.log")"
# The simulator, and the test build's Sigilbox, whose seams show that the check below would see one.
cmake --build "$build" --target tqc-exchange-sim Sigilbox >"$scratch/build-sim.log" 2>&1 ||
    fail "simulator build failed: $(tail -n 20 "$scratch/build-sim.log")"
(cd "$release" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1 ||
    fail "cpack failed: $(tail -n 20 "$scratch/cpack.log")"
deb=$(ls "$scratch"/out/*.deb)
cp "$deb" "$release/"
echo "   $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB, copied to $release"

# The test build exports Sigilbox's seams: cpack must refuse it before it
# builds or installs anything.
if grep -qx 'SIGILBOX_TEST_SEAMS:BOOL=ON' "$build/CMakeCache.txt"; then
    rc=0
    (cd "$build" && cpack -G DEB -B "$scratch/refused") >"$scratch/refused.log" 2>&1 || rc=$?
    [ "$rc" -ne 0 ] && grep -q "test seams" "$scratch/refused.log" && [ -z "$(ls "$scratch/refused"/*.deb 2>/dev/null)" ] ||
        fail "cpack made a package from a tree with test seams (status $rc): $(tail -n 5 "$scratch/refused.log")"
    ok "cpack refuses a tree with test seams: $(grep -o "This tree exports.*seams" "$scratch/refused.log" | head -n 1)"
fi

# Every tag down to the informational ones is fixed or overridden, with its
# reason, in packaging/lintian-overrides (an override that no longer matches
# is itself reported).
rc=0
lintian --display-info --fail-on error,warning,info "$deb" >"$scratch/lintian.out" 2>&1 || rc=$?
reported=$(grep -E '^[EWI]: ' "$scratch/lintian.out" || true)
[ "$rc" -eq 0 ] && [ -z "$reported" ] || fail "lintian (status $rc): $(grep -v '^running with root' "$scratch/lintian.out")"
ok "lintian: no tag but the $(grep -c '^tquarn-connector:' "$root/packaging/lintian-overrides") overridden" \
    "with their reasons in packaging/lintian-overrides"

control=$(dpkg-deb -f "$deb" Package Maintainer Depends Recommends Suggests)
[ "$(dpkg-deb -f "$deb" Package)" = tquarn-connector ] || fail "package name: $control"
for dep in libqt5widgets5 libqt5network5 libqt5keychain1 libsecret-1-0 fonts-liberation2 fonts-crosextra-carlito; do
    grep -q "^Depends:.*\b$dep\b" <<<"$control" || fail "Depends lacks $dep: $control"
done
grep -q "^Recommends:.*gnome-keyring" <<<"$control" || fail "Recommends lacks gnome-keyring: $control"
grep -q "^Suggests:.*gnome-shell-extension-appindicator" <<<"$control" ||
    fail "Suggests lacks gnome-shell-extension-appindicator: $control"
! grep -q "^Maintainer:.*@localhost" <<<"$control" || fail "no real maintainer: $control"
ok "control: $(grep '^Depends' <<<"$control" | cut -c1-100)..."

dpkg-deb -x "$deb" "$scratch/root"
prefix="$scratch/root/usr"
private=lib/tquarn-connector
for f in bin/tquarn-connector "$private/TQuarnConnector" "$private/libSigilbox.so.1" "$private/libRekordo1.so.1" \
    share/applications/tquarn-connector.desktop share/tquarn-connector/autostart/tquarn-connector.desktop \
    share/doc/tquarn-connector/copyright share/doc/tquarn-connector/changelog.gz \
    share/doc/tquarn-connector/troubleshooting.md.gz share/man/man1/tquarn-connector.1.gz \
    lib/systemd/system/tquarn-connector.service lib/sysusers.d/tquarn-connector.conf; do
    [ -e "$prefix/$f" ] || fail "$f missing"
done
[ "$(ls "$prefix/bin")" = tquarn-connector ] || fail "usr/bin holds more than the launcher: $(ls "$prefix/bin" | tr '\n' ' ')"
[ "$(ls "$prefix/lib" | tr '\n' ' ')" = "systemd sysusers.d tquarn-connector " ] ||
    fail "usr/lib holds more than tquarn-connector/ and the service's files: $(ls "$prefix/lib" | tr '\n' ' ')"
# The service starts the program where the package puts it.
grep -qx "ExecStart=/usr/$private/TQuarnConnector --headless --service" "$prefix/lib/systemd/system/tquarn-connector.service" ||
    fail "the service does not start /usr/$private/TQuarnConnector: $(grep ExecStart= "$prefix/lib/systemd/system/tquarn-connector.service")"
unversioned=$(cd "$scratch/root" && find . -name '*.so')
[ -z "$unversioned" ] || fail "unversioned library links: $unversioned"
for size in 16 24 32 48 64 128 256; do
    identify -format '%wx%h' "$prefix/share/icons/hicolor/${size}x${size}/apps/tquarn-connector.png" |
        grep -qx "${size}x${size}" || fail "icon ${size}x${size} missing or of the wrong size"
done
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$prefix/share/applications/tquarn-connector.desktop" \
        "$prefix/share/tquarn-connector/autostart/tquarn-connector.desktop" || fail "desktop entries invalid"
fi
zgrep -q "REST API FAILED" "$prefix/share/doc/tquarn-connector/troubleshooting.md.gz" ||
    fail "troubleshooting.md.gz lacks the README's troubleshooting table"
# A copy of the start-at-login entry left in a home folder after a purge must not run a removed command.
grep -qx "TryExec=tquarn-connector" "$prefix/share/tquarn-connector/autostart/tquarn-connector.desktop" ||
    fail "the start-at-login entry has no TryExec"
# The package creates nothing outside its file list, so a purge leaves nothing of it: its maintainer scripts (the
# ones cpack writes for the libraries) do nothing but run ldconfig.
dpkg-deb -e "$deb" "$scratch/control"
for script in "$scratch"/control/{pre,post}{inst,rm}; do
    [ -e "$script" ] || continue
    extra=$(grep -vE '^(#!/bin/sh|set -e|if \[ "\$1" = "(configure|remove)" \]; then|[[:space:]]*ldconfig|fi|)$' "$script" || true)
    [ -z "$extra" ] || fail "$(basename "$script") does more than ldconfig: $extra"
done
for entry in share/applications/tquarn-connector.desktop share/tquarn-connector/autostart/tquarn-connector.desktop; do
    grep -qx "StartupWMClass=TQuarnConnector" "$prefix/$entry" || fail "$entry has no StartupWMClass"
done
ok "files: only the launcher in usr/bin, program and both libraries in usr/$private, no unversioned link," \
    "copyright, changelog, troubleshooting, manual page, desktop entries (StartupWMClass, TryExec), seven icon" \
    "sizes, the system service (not enabled) and its user, maintainer scripts only for ldconfig"

# The shipped library exports no test seam; the test build's shows the check
# would see one.
seams() { readelf --dyn-syms -W "$1" | grep SigilboxPrivate || true; }
[ -z "$(seams "$prefix/$private/libSigilbox.so.1")" ] ||
    fail "the packaged libSigilbox exports test seams: $(seams "$prefix/$private/libSigilbox.so.1" | head -n 3)"
if grep -qx 'SIGILBOX_TEST_SEAMS:BOOL=ON' "$build/CMakeCache.txt"; then
    [ -n "$(seams "$build/sigilbox/libSigilbox.so.1")" ] ||
        fail "the test build's libSigilbox exports no SigilboxPrivate symbol: the check above looks for the wrong name"
fi
ok "the packaged libSigilbox exports no SigilboxPrivate symbol"

# The unpacked program must take the libraries beside it, not the build tree's.
libs=$(env -u LD_LIBRARY_PATH ldd "$prefix/$private/TQuarnConnector")
for lib in libSigilbox.so.1 libRekordo1.so.1; do
    grep -q "$lib => $scratch/root/" <<<"$libs" || fail "$lib is not found in the unpacked tree: $(grep "$lib" <<<"$libs")"
done
ok "libraries found through RUNPATH $(readelf -d "$prefix/$private/TQuarnConnector" | grep -o 'RUNPATH.*' | cut -d'[' -f2 | tr -d ']')"

export QT_QPA_PLATFORM=offscreen HOME="$scratch/home" TMPDIR="$scratch/tmp"
unset LD_LIBRARY_PATH DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS TQC_HOME XDG_DATA_HOME
mkdir -p "$HOME" "$TMPDIR" "$scratch/delivery"
cd "$scratch"
rc=0
out=$("$prefix/$private/TQuarnConnector" -x 2>&1) || rc=$?
[ "$rc" -eq 100 ] && [ -z "$out" ] || fail "-x: exit status $rc, output '$out' (100 and nothing expected)"
rc=0
out=$("$prefix/bin/tquarn-connector" -x 2>&1) || rc=$?
[ "$rc" -eq 100 ] && [ -z "$out" ] || fail "launcher -x: exit status $rc, output '$out' (100 and nothing expected)"
[ "$(stat -c %a "$HOME/.local/share/tquarn-connector")" = 700 ] || fail "the launcher's folder is not private"
ok "rejected command line: exit status 100, no output (program and launcher)"

# As root the simulator and the program run in a network namespace of their own, so that another run on this
# machine never meets them on the simulator's loopback address.
netns=()
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
    netns=(unshare --net -- sh -c 'ip link set lo up && exec "$0" "$@"')
fi
"${netns[@]}" dbus-run-session -- bash "$root/scripts/check-package.sh" --inside "$scratch" "$prefix" "$build" \
    2> >(grep -v "Failed to set fd limit" >&2)
echo "== package check passed in $((SECONDS - start)) s"
