#include "docs.h"

#include <sstream>

#include "record_reader.h"

namespace ktq {
namespace {

// Text for roff: backslashes and minus signs (so that options stay ASCII)
// escaped, and a control character at the start of a line made plain.
std::string roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    line_start = c == '\n';
  }
  return out;
}

// A help footer as man text: paragraphs of plain lines are filled, and
// indented lines (tables, examples) kept as they are, set in.
std::string roff_paragraphs(const std::string& text) {
  std::istringstream lines(text);
  std::string line, out;
  enum { kNone, kFilled, kKept } in = kNone;
  while (std::getline(lines, line)) {
    if (line.empty()) {
      if (in == kKept) out += ".fi\n.RE\n";
      in = kNone;
      continue;
    }
    bool indented = line[0] == ' ';
    if (indented && in != kKept) {
      out += ".RS 2\n.nf\n";
      in = kKept;
    } else if (!indented && in != kFilled) {
      if (in == kKept) out += ".fi\n.RE\n";
      out += ".PP\n";
      in = kFilled;
    }
    out += roff(
        (indented ? line.substr(line.find_first_not_of(' ') < 2 ? line.find_first_not_of(' ') : 2)
                  : line) +
        "\n");
  }
  if (in == kKept) out += ".fi\n.RE\n";
  return out;
}

// The names of an option as the help lists them: "-j" and "--jobs".
std::vector<std::string> option_names(const OptionDefinition& option) {
  std::vector<std::string> names;
  std::string rest = option.names;
  for (size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1))
    names.push_back(rest.substr(0, comma));
  names.push_back(rest);
  return names;
}

void man_command(const CommandDefinition& definition, const std::string& path, std::string& out) {
  out += ".SS \"" + path + "\"\n" + roff(definition.summary) + ".\n";
  if (!definition.subcommands.empty()) {
    out += ".PP\nCommands:\n";
    for (const CommandDefinition& sub : definition.subcommands)
      out += ".TP\n.B " + roff(sub.name) + "\n" + roff(sub.summary) + "\n";
  }
  for (const OptionDefinition& option : definition.options) {
    out += ".TP\n";
    if (option.positional()) {
      out += ".I " + option.names + "\n";
    } else {
      std::string names;
      for (const std::string& name : option_names(option))
        names += (names.empty() ? "" : " \", \" ") + roff(name);
      out += ".BR " + names +
             (option.value.empty() ? std::string() : " \" \\fI" + option.value + "\\fR\"") + "\n";
    }
    out += roff(option.help) + "\n";
  }
  out += ".TP\n.BR \\-h \", \" \\-\\-help\nPrint this help and exit.\n";
  out += roff_paragraphs(definition.footer);
  for (const CommandDefinition& sub : definition.subcommands)
    man_command(sub, path + " " + sub.name, out);
}

void completion_command(const CommandDefinition& definition, const std::string& path,
                        std::string& out) {
  std::string options = "-h --help", takes = " ", values, positionals;
  for (const OptionDefinition& option : definition.options) {
    std::string words;
    for (const std::string& word : option.words) words += (words.empty() ? "" : " ") + word;
    std::string kind = option.completion == Completion::kFile    ? "file"
                       : option.completion == Completion::kWords ? "words:" + words
                                                                 : "none";
    if (option.positional()) {
      positionals += (positionals.empty() ? "" : "|") + kind;
      continue;
    }
    std::string pattern;
    for (const std::string& name : option_names(option)) {
      options += " " + name;
      pattern += (pattern.empty() ? "" : "|") + name;
    }
    if (option.value.empty()) continue;
    for (const std::string& name : option_names(option)) takes += name + " ";
    values += "        ";
    values += pattern;
    values += ") value='";
    values += kind;
    values += "' ;;\n";
  }
  std::string subcommands;
  for (const CommandDefinition& sub : definition.subcommands)
    subcommands += (subcommands.empty() ? "" : " ") + sub.name;
  out += "    '" + path + "')\n      options='" + options + "'\n      subcommands='" + subcommands +
         "'\n      positionals='" + positionals + "'\n      takes='" + takes +
         "'\n      case $previous in\n" + values + "      esac ;;\n";
  for (const CommandDefinition& sub : definition.subcommands)
    completion_command(sub, path + " " + sub.name, out);
}

}  // namespace

std::string man_page(const CommandDefinition& ktq, const std::string& version) {
  std::string summary = ktq.summary.substr(ktq.summary.find(": ") + 2);
  std::string out = ".TH KTQ 1 \"\" \"ZentorAppInfo " + version + "\" \"User Commands\"\n";
  out += ".SH NAME\nktq \\- " + roff(summary) + "\n";
  out += ".SH SYNOPSIS\n.B ktq\n.I command\n.RI [ options ]\n";
  out += ".SH DESCRIPTION\n.B ktq\n" + roff(summary) + ".\nIts commands:\n";
  for (const CommandDefinition& sub : ktq.subcommands)
    out += ".TP\n.B " + roff(sub.name) + "\n" + roff(sub.summary) + "\n";
  out += roff_paragraphs(ktq.footer);
  out += ".SH COMMANDS\n";
  for (const CommandDefinition& sub : ktq.subcommands) man_command(sub, "ktq " + sub.name, out);
  out += R"ROFF(.SH OPTIONS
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
)ROFF";
  for (size_t n = 0; n < kFindingCodeCount; ++n) {
    const FindingCode& code = kFindingCodes[n];
    out += ".TP\n.B " + std::string(code.code) + "\n" + roff(std::string(code.meaning)) +
           (code.input ? " (input: exit 3)" : "") + "\n";
  }
  out += R"ROFF(.SH EXIT STATUS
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
)ROFF";
  return out;
}

std::string bash_completion(const CommandDefinition& ktq) {
  std::string commands, table;
  for (const CommandDefinition& sub : ktq.subcommands) {
    commands += (commands.empty() ? "" : " ") + sub.name;
    completion_command(sub, sub.name, table);
  }
  return R"BASH(# bash completion for ktq, made from ktq's own option table when ktq is
# built: its commands, each command's options, and the values they take.
# Installed as share/bash-completion/completions/ktq.
_ktq_offer() {
  case $1 in
    file) mapfile -t COMPREPLY < <(compgen -f -- "$current") ;;
    words:*) mapfile -t COMPREPLY < <(compgen -W "${1#words:}" -- "$current") ;;
    *) COMPREPLY=() ;;
  esac
}
_ktq() {
  local current=${COMP_WORDS[COMP_CWORD]}
  local previous=${COMP_WORDS[COMP_CWORD-1]}
  local commands=')BASH" +
         commands + R"BASH('
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands help --help --version -V" -- "$current")
    return
  fi
  if [ "${COMP_WORDS[1]}" = help ]; then
    [ "$COMP_CWORD" -eq 2 ] && mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$current")
    return
  fi
  # The command's words (a command of commands takes one more), then the
  # words after them that are no option, which fill its positionals.
  local path=${COMP_WORDS[1]} at=2 options subcommands positionals takes value word
  while :; do
    options= subcommands= positionals= takes= value=
    case $path in
)BASH" + table +
         R"BASH(      *) return ;;
    esac
    [ -n "$value" ] && { _ktq_offer "$value"; return; }
    if [ -n "$subcommands" ] && [ "$at" -lt "$COMP_CWORD" ]; then
      path="$path ${COMP_WORDS[at]}"
      at=$((at + 1))
      continue
    fi
    break
  done
  if [[ $current == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$current")
    return
  fi
  if [ -n "$subcommands" ]; then
    mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$current")
    return
  fi
  # Which positional this word fills: the words before it that are neither
  # options nor their values.
  local count=0 n taking=
  for ((n = at; n < COMP_CWORD; n++)); do
    word=${COMP_WORDS[n]}
    if [ -n "$taking" ]; then taking=; continue; fi
    if [[ $word == -* ]]; then
      [[ $word != *=* && $takes == *" $word "* ]] && taking=1
      continue
    fi
    count=$((count + 1))
  done
  local kinds
  IFS='|' read -r -a kinds <<< "$positionals"
  local kind=${kinds[count]:-${kinds[${#kinds[@]}-1]:-file}}
  _ktq_offer "$kind"
}
)BASH";
}

}  // namespace ktq
