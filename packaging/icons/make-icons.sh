#!/bin/sh
# Takes the freedesktop icon sizes out of the program icon (resources/TQC.ico)
# as PNG files, one per hicolor size. The results are committed; run this only
# after the icon changed (needs ImageMagick).
set -eu
cd "$(dirname "$0")"
ico=../../resources/TQC.ico
i=0
for size in $(identify -format '%w\n' "$ico"); do
    case $size in
    16 | 24 | 32 | 48 | 64 | 128 | 256)
        convert "$ico[$i]" -strip -define png:exclude-chunks=date,time "tquarn-connector-$size.png"
        ;;
    esac
    i=$((i + 1))
done
