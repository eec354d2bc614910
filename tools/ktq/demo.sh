#!/bin/bash
# Leaves a record under a scratch root and inspects it, then writes two more
# and a damaged copy, collects them into a database and writes its report.
# Usage: demo.sh [KTQ] [ROOT]   (defaults: build/host/tools/ktq/ktq, build/demo-root)
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
ktq=${1:-$here/build/host/tools/ktq/ktq}
export ZENTOR_ROOT=${2:-$here/build/demo-root}
mkdir -p "$ZENTOR_ROOT"

run() {
  echo "\$ $*"
  "$@"
  echo
}

echo "ZENTOR_ROOT=$ZENTOR_ROOT"
echo
run "$ktq" settings set InstallDate now
run "$ktq" settings set guid "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"
run "$ktq" settings show
echo "\$ $ktq write demo.txt \"Grüße aus der Demo ✓\""
record=$("$ktq" write demo.txt "Grüße aus der Demo ✓")
echo "$record"
echo
echo "\$ cat $record"
cat "$record"
echo
echo
run "$ktq" inspect "$record"
run "$ktq" inspect --json "$record"

run "$ktq" write setup.xml "Erste Schritte: alles klar"
run "$ktq" write update.xml "Update 3.2 <b>installed</b>"
folder=$(dirname "$record")
# A copy changed after it was written: its SUM no longer matches.
echo "\$ sed 's/<Version>3.2/<Version>3.3/' $folder/setup.KTQ > $folder/setup-copy.KTQ"
sed 's/<Version>3.2/<Version>3.3/' "$folder/setup.KTQ" > "$folder/setup-copy.KTQ"
echo
run "$ktq" collect "$ZENTOR_ROOT/fleet.db" "$folder"
run "$ktq" report "$ZENTOR_ROOT/fleet.db" -o "$ZENTOR_ROOT/fleet.html"
echo "The report: $ZENTOR_ROOT/fleet.html (open it in a browser)"
