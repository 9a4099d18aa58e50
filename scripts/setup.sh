#!/usr/bin/env bash
# Installs what the project needs (Debian packages, only when missing) and
# builds it. Usage: scripts/setup.sh [build-dir] [extra cmake args...]
#                   scripts/setup.sh --preset <name> [extra cmake args...]
# (a configure preset of CMakePresets.json, built in the folder it names).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=
if [ "${1:-}" = --preset ]; then
    preset=${2:?--preset needs a name}
    shift 2
else
    build=${1:-"$root/build"}
    shift || true
fi

packages=(
    build-essential cmake pkg-config
    qtbase5-dev qtbase5-dev-tools qt5keychain-dev libqt5keychain1
    libsecret-1-0 gnome-keyring dbus dbus-x11
    libcpp-httplib-dev openssl
    libsystemd-dev systemd
    clang libclang-rt-14-dev
    xvfb xauth imagemagick xdotool desktop-file-utils lintian
    fonts-liberation2 fonts-crosextra-carlito curl
    valgrind
    strace python3 iproute2
    debootstrap systemd-container
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ -n "$preset" ]; then
    echo "== configuring preset $preset"
    (cd "$root" && cmake --preset "$preset" "$@" >/dev/null)
    echo "== building"
    (cd "$root" && cmake --build --preset "$preset" --parallel "$(nproc)")
    exit 0
fi
echo "== configuring $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
echo "== building"
cmake --build "$build" --parallel "$(nproc)"
