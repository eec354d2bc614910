#!/bin/bash
# The bash completion against the built ktq: completion_test.sh KTQ SCRIPT
# Prints one line per case and exits 1 when any expected word is missing.
set -u
ktq=$1
source "$2"
failures=0
# Completes the words (the last one is being typed) and checks that want is
# among the candidates.
expect() {
  local want=$1
  shift
  COMP_WORDS=("$ktq" "$@")
  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  COMPREPLY=()
  _ktq
  if printf '%s\n' "${COMPREPLY[@]}" | grep -qxF -- "$want"; then
    echo "ok: ${*} -> $want"
  else
    echo "FAIL: ${*} -> [${COMPREPLY[*]}], wanted $want"
    failures=$((failures + 1))
  fi
}
expect inspect ins
expect collect co
expect report rep
expect report help rep
expect --site report db --si
expect --output report db -o x --out
expect --json inspect --js
expect --null inspect -0 --nu
expect --follow collect db --fo
expect set settings s
expect InstallDate settings set Inst
expect help he
expect inspect help ins
expect --strict collect --str
expect --allow-empty inspect --allow
[ "$failures" -eq 0 ]
