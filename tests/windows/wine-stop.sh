#!/bin/bash
# Stops the wineserver of a prefix that wine-run.sh started: wine-stop.sh PREFIX
WINEPREFIX=$1 /usr/lib/wine/wineserver -k >/dev/null 2>&1
exit 0
