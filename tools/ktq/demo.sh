#!/bin/bash
# Leaves one record under a scratch root and inspects it.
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
