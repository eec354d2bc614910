#!/bin/bash
# ktq(1) as built: man_page_test.sh PAGE
# Fails unless man reads the page without a warning, lexgrog finds its NAME
# line, and it has every section a reader looks for.
set -uo pipefail
page=$1
status=0
warnings=$(man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "man warns about $page:"
  echo "$warnings"
  status=1
fi
if ! lexgrog "$page" | grep -q '"ktq - '; then
  echo "lexgrog finds no NAME line for ktq in $page"
  status=1
fi
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS "FINDING CODES" "EXIT STATUS" ENVIRONMENT FILES \
               EXAMPLES "SEE ALSO"; do
  if ! grep -qx "\.SH \"\?$section\"\?" "$page"; then
    echo "no section $section in $page"
    status=1
  fi
done
# Every finding code is listed, and ZENTOR_ROOT is documented.
for word in sum_mismatch too_many_findings internal ZENTOR_ROOT; do
  grep -q "^\.B $word$" "$page" || { echo "$word is not listed in $page"; status=1; }
done
[ $status -eq 0 ] && echo "$page reads cleanly with every section"
exit $status
