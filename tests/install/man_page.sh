#!/bin/bash
# man_page.sh KTQ MAN_PAGE GROFF   (MAN_PAGE plain or gzip-compressed)
# Fails unless the man page holds, word for word, the --help of ktq (under
# DESCRIPTION) and of every subcommand that the live help texts list (each
# under its own "ktq ..." heading, no heading more or less), and groff reads
# the page without a warning.
set -uo pipefail
ktq=$1 page=$2 groff=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# A page installed compressed (ktq.1.gz) is read from a plain copy.
if [[ $page == *.gz ]]; then
  gzip -dc "$page" > "$work/ktq.1" || { echo "cannot decompress $page"; exit 1; }
  page=$work/ktq.1
fi

# Every command path that the live help lists, depth first.
paths() {
  local sub
  for sub in $("$ktq" "$@" --help | awk '/^[Ss][Uu][Bb][Cc][Oo][Mm][Mm][Aa][Nn][Dd][Ss]:$/ { on = 1; next }
                                         on && /^$/ { on = 0 }
                                         on && /^  [^ ]/ { print $1 }'); do
    echo "$* $sub" | sed 's/^ //'
    paths "$@" "$sub"
  done
}

# The verbatim block that follows the line $1 of the page, with roff's
# escapes undone.
block() {
  awk -v head="$1" '$0 == head { found = 1; next }
                    found && $0 == ".nf" { on = 1; next }
                    on && $0 == ".fi" { exit }
                    on { print }' "$page" |
    sed -e 's/^\\&//' -e 's/\\-/-/g' -e 's/\\e/\\/g'
}

compare() {  # heading, command path...
  local heading=$1
  shift
  "$ktq" "$@" --help > "$work/help"
  block "$heading" > "$work/page"
  if [ ! -s "$work/page" ]; then
    echo "no text under '$heading' in $page"
    status=1
  elif ! diff -u "$work/help" "$work/page"; then
    echo "'$heading' in $page differs from ktq $* --help"
    status=1
  fi
}

compare ".SH DESCRIPTION"
paths > "$work/paths"
if [ ! -s "$work/paths" ]; then
  echo "ktq --help lists no subcommands"
  status=1
fi
while read -r path; do
  # shellcheck disable=SC2086
  compare ".SS \"ktq $path\"" $path
done < "$work/paths"

sed -n 's/^\.SS "ktq \(.*\)"$/\1/p' "$page" | sort > "$work/headings"
sort "$work/paths" > "$work/wanted"
if ! diff -u "$work/wanted" "$work/headings"; then
  echo "the page's command headings are not the commands ktq lists"
  status=1
fi

if ! LC_ALL=C.UTF-8 "$groff" -k -man -Tutf8 -ww -z "$page" 2> "$work/groff" || [ -s "$work/groff" ]; then
  echo "groff warns about $page:"
  cat "$work/groff"
  status=1
fi
[ $status -eq 0 ] && echo "$page matches ktq --help ($(wc -l < "$work/paths") subcommands)"
exit $status
