#!/bin/sh
# Starts TQuarn Connector in the user's own folder. The program keeps tqc.ini
# and writes tqc_log.txt in its working directory, so it must not start in
# whatever folder a desktop or session manager happens to use. The folder is
# $TQC_HOME when set, else $XDG_DATA_HOME/tquarn-connector (by default
# ~/.local/share/tquarn-connector); it is created readable by the user only.
# Every argument goes to the program unchanged, and its exit status is this
# script's (100: rejected command line; 1: a connector already runs there).
set -eu
here=$(dirname "$(readlink -f "$0")")
folder=${TQC_HOME:-${XDG_DATA_HOME:-${HOME:?HOME is not set}/.local/share}/tquarn-connector}
if [ ! -d "$folder" ]; then
    (umask 077 && mkdir -p "$folder")
fi
cd "$folder"
# One connector per folder: a second one (the menu entry clicked while the
# start-at-login one runs in the tray) would deliver the same calls again.
# The lock is held by the program itself, through the inherited descriptor.
exec 9>>.tquarn-connector.lock
if ! flock -n 9; then
    echo "TQuarn Connector already runs for $folder" >&2
    exit 1
fi
exec "$here/../lib/tquarn-connector/TQuarnConnector" "$@"
