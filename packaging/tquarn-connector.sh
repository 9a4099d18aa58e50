#!/bin/sh
# Starts TQuarn Connector in the user's own folder. The program keeps tqc.ini
# and writes tqc_log.txt in its working directory, so it must not start in
# whatever folder a desktop or session manager happens to use. The folder is
# $TQC_HOME when set, else $XDG_DATA_HOME/tquarn-connector (by default
# ~/.local/share/tquarn-connector); it is created readable by the user only.
# Every argument goes to the program unchanged, and its exit status is this
# script's (100: rejected command line; 1: another connector is in the way; 2: no display).
set -eu
here=$(dirname "$(readlink -f "$0")")
folder=${TQC_HOME:-${XDG_DATA_HOME:-${HOME:-/nonexistent}/.local/share}/tquarn-connector}
case " $* " in
*" --status "* | *" --service "*)
    # A question to a running connector, or a view of the service: nothing is made for it (a monitoring agent's
    # user may have no home at all); the user's folder counts only when it is there.
    if [ -d "$folder" ]; then cd "$folder"; fi
    ;;
*)
    if [ -z "${TQC_HOME:-}" ] && [ -z "${XDG_DATA_HOME:-}" ] && [ -z "${HOME:-}" ]; then
        echo "tquarn-connector: HOME is not set" >&2
        exit 1
    fi
    if [ ! -d "$folder" ]; then
        (umask 077 && mkdir -p "$folder")
    fi
    cd "$folder"
    ;;
esac
# One connector per folder is the program's own business: a second start (the
# menu entry clicked while the start-at-login one runs in the tray) brings the
# running window to the front and ends with status 0.
exec "$here/../lib/tquarn-connector/TQuarnConnector" "$@"
