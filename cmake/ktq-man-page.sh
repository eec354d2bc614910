#!/bin/bash
# Writes ktq(1) from ktq's own help: ktq-man-page.sh KTQ VERSION OUT
# The page holds the --help text of ktq and of every subcommand that a help
# text lists, word for word, so it cannot say anything the program does not.
set -euo pipefail
ktq=$1 version=$2 out=$3

# Subcommand names listed in the help text on stdin.
subcommands() {
  awk 'tolower($0) ~ /^subcommands:$/ { on = 1; next }
       on && /^$/ { on = 0 }
       on && /^  [^ ]/ { print $1 }'
}

# roff for a verbatim block: backslashes, minus signs (so that options stay
# ASCII) and control characters at the start of a line are escaped.
verbatim() {
  echo '.nf'
  sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
  echo '.fi'
}

# The help of "ktq $*", then that of each of its subcommands, depth first.
sections() {
  local help
  help=$("$ktq" "$@" --help)
  if [ $# -gt 0 ]; then
    printf '.SS "ktq %s"\n' "$*"
    printf '%s\n' "$help" | verbatim
  fi
  local sub
  for sub in $(printf '%s\n' "$help" | subcommands); do
    sections "$@" "$sub"
  done
}

top=$("$ktq" --help)
summary=$(printf '%s\n' "$top" | sed -n '1s/^ktq: //p')
{
  printf '.TH KTQ 1 "" "ZentorAppInfo %s" "User Commands"\n' "$version"
  echo '.SH NAME'
  printf 'ktq \\- %s\n' "$(printf '%s' "$summary" | sed -e 's/\\/\\e/g' -e 's/-/\\-/g')"
  echo '.SH SYNOPSIS'
  echo '.B ktq'
  echo '.I command'
  echo '.RI [ options ]'
  echo '.SH DESCRIPTION'
  printf '%s\n' "$top" | verbatim
  echo '.SH COMMANDS'
  sections
} > "$out.tmp"
mv "$out.tmp" "$out"
