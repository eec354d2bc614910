#!/bin/bash
# The bash completion against the built ktq: completion_test.sh KTQ SCRIPT
# Prints one line per case and exits 1 when any expected word is missing,
# or when the options it offers a command are not those the command's
# --help lists.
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
# Every command the live help lists is offered exactly the options that its
# parser's --help lists.
commands() {
  "$ktq" "$@" --help | awk 'tolower($0) ~ /^subcommands:$/ { on = 1; next }
                           on && /^$/ { on = 0 }
                           on && /^  [^ ]/ { print $1 }'
}
check_options() {
  local wanted offered
  wanted=$("$ktq" "$@" --help |
           awk 'tolower($0) ~ /^options:$/ { on = 1; next } on && /^$/ { on = 0 } on && /^  -/' |
           sed -e 's/^  //' -e 's/  .*//' | grep -oE -- '(^|,)--?[A-Za-z0-9][-A-Za-z0-9]*' |
           tr -d , | sort -u)
  COMP_WORDS=("$ktq" "$@" -)
  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  COMPREPLY=()
  _ktq
  offered=$(printf '%s\n' "${COMPREPLY[@]}" | sort -u)
  if [ "$wanted" = "$offered" ]; then
    echo "ok: ktq $* offers the options of its --help"
  else
    echo "FAIL: ktq $* offers [$(echo $offered)], its --help lists [$(echo $wanted)]"
    failures=$((failures + 1))
  fi
}
for command in $(commands); do
  subcommands=$(commands "$command")
  if [ -z "$subcommands" ]; then
    check_options "$command"
  fi
  for sub in $subcommands; do
    check_options "$command" "$sub"
  done
done
[ "$failures" -eq 0 ]
