#!/bin/bash
# Writes ktq(1): ktq-man-page.sh KTQ VERSION OUT
# DESCRIPTION and COMMANDS hold the --help text of ktq and of every
# subcommand that a help text lists, word for word, so that they say what
# the program says; FINDING CODES is made from inspect's list; OPTIONS, EXIT
# STATUS, ENVIRONMENT, FILES, EXAMPLES and SEE ALSO are written here.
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
  cat <<'ROFF'
.SH OPTIONS
.TP
.BR \-h ", " \-\-help
Print the help of ktq, or of the command it follows, and exit.
.B ktq help
.RI [ command ...]
does the same.
.TP
.BR \-V ", " \-\-version
Print the version of ktq and of the library it loaded, and exit.
.PP
The options of each command are listed under COMMANDS.
.SH FINDING CODES
Each finding of
.B inspect
and
.B collect
carries one of these codes; scripts may match on them, the message beside a
code is for people and may change.
ROFF
  "$ktq" inspect --help |
    awk '/^Finding codes/ { on = 1; next } on && /^$/ { exit } on && /^  [a-z_]+ / { print }' |
    while read -r code meaning; do
      printf '.TP\n.B %s\n%s\n' "$code" "$(printf '%s' "$meaning" | sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/")"
    done
  cat <<'ROFF'
.SH EXIT STATUS
.TP
.B 0
Every record checked out
.RB ( inspect ),
every readable record was stored, damaged ones included
.RB ( collect ),
or the command did what it was asked.
.TP
.B 1
Some record failed its checks
.RB ( inspect ,
or
.B collect \-\-strict\c
), no record was written
.RB ( write ),
or the settings could not be changed.
.TP
.B 2
Usage error: an unknown command or option, a bad argument, inputs that
name no record file at all without
.BR \-\-allow\-empty ,
or a
.B report \-\-site
that names no site of the database.
.TP
.B 3
Some input could not be read, the database could not be opened or written
or is not collect's, the page of
.B report
could not be written, or standard output or standard error could not be
written. 3 wins over 1.
.SH ENVIRONMENT
.TP
.B ZENTOR_ROOT
The directory that stands for the machine (default
.IR / ):
settings under
.IR etc/Kestrin/Zentor ,
records under
.IR var/lib/KestrinZentor .
.SH FILES
.TP
.I $ZENTOR_ROOT/etc/Kestrin/Zentor/
One file per settings value, holding the bytes the registry would return
.RI ( InstallDate ", " UnsupportMajor ", " UnsupportMinor ", " guid );
readable by all, mode 0644.
.TP
.I $ZENTOR_ROOT/var/lib/KestrinZentor/
The records the library writes,
.IR NAME .KTQ.
.SH EXAMPLES
.nf
ktq settings set InstallDate now
ktq write setup.xml \(aqsurvey text\(aq
ktq inspect \-\-summary\-only /srv/gathered
ktq inspect \-l0 \-\-code sum_mismatch /srv/gathered | xargs \-0 ls \-l
ktq collect \-\-json \-\-prune fleet.db /srv/gathered
ktq report fleet.db \-\-since 2025\-01\-01 \-o fleet.html
sqlite3 fleet.db \(aqSELECT code, count(*) FROM findings GROUP BY code\(aq
.fi
.SH SEE ALSO
.BR sqlite3 (1),
.BR jq (1),
.BR find (1),
.BR xargs (1)
ROFF
} > "$out.tmp"
mv "$out.tmp" "$out"
