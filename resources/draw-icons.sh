#!/bin/sh
# Draws the tray image (money.png, 360 x 360) and the program icon (TQC.ico,
# nine images from 16 x 16 to 256 x 256) from scratch with ImageMagick.
# Both results are committed; run this only to change them.
set -eu
cd "$(dirname "$0")"

# A gold coin with a rim and a euro sign, on a transparent background.
convert -size 360x360 xc:none \
    -fill '#8a6d1a' -draw 'circle 180,184 180,20' \
    -fill '#e8b923' -draw 'circle 180,178 180,16' \
    -fill none -stroke '#b8901c' -strokewidth 10 -draw 'circle 180,178 180,40' \
    -stroke none -fill '#fff3b0' -draw 'ellipse 130,110 60,28 200,250' \
    -fill '#7a5c0f' -font DejaVu-Sans-Bold -pointsize 190 -gravity center -annotate +0+0 '€' \
    -depth 8 -define png:color-type=6 money.png

convert money.png -define icon:auto-resize=256,128,64,48,40,32,24,20,16 TQC.ico
