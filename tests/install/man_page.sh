#!/bin/bash
# man_page.sh KTQ MAN_PAGE GROFF   (MAN_PAGE plain or gzip-compressed)
# Fails unless the man page has a "ktq ..." heading for every subcommand that
# the live help texts list (no heading more or less), an entry under it for
# every option that the subcommand's --help lists, and groff reads the page
# without a warning.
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

# The lines of the page's section under heading $1, up to the next heading.
section() {
  awk -v head="$1" '$0 == head { on = 1; next } on && /^\.S[SH] / { exit } on { print }' "$page"
}

# The options a command's --help lists, as roff writes them (\- for -).
options() {
  "$ktq" "$@" --help |
    awk 'tolower($0) ~ /^options:$/ { on = 1; next } on && /^$/ { on = 0 } on && /^  -/' |
    sed -e 's/^  //' -e 's/  .*//' | grep -oE -- '(^|,)--?[A-Za-z0-9][-A-Za-z0-9]*' | tr -d , |
    sed 's/-/\\-/g' | sort -u
}

paths > "$work/paths"
if [ ! -s "$work/paths" ]; then
  echo "ktq --help lists no subcommands"
  status=1
fi
while read -r path; do
  # shellcheck disable=SC2086
  for option in $(options $path); do
    if ! section ".SS \"ktq $path\"" | grep '^\.BR ' | tr ' "' '\n\n' | grep -qxF -- "$option"; then
      echo "ktq $path --help lists $option, but its section in $page has no entry for it"
      status=1
    fi
  done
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
[ $status -eq 0 ] && echo "$page has every option of ktq --help ($(wc -l < "$work/paths") subcommands)"
exit $status
