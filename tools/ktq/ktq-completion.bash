# bash completion for ktq: its commands, and for each command the options
# that its own --help lists, so that the completion never falls behind the
# program. Installed as share/bash-completion/completions/ktq.
_ktq() {
  local current=${COMP_WORDS[COMP_CWORD]}
  local program=${COMP_WORDS[0]}
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "write inspect collect report settings help --help --version -V" -- "$current")
    return
  fi
  local command=${COMP_WORDS[1]}
  if [ "$command" = help ]; then
    [ "$COMP_CWORD" -eq 2 ] && mapfile -t COMPREPLY < <(compgen -W "write inspect collect report settings" -- "$current")
    return
  fi
  if [[ $current == -* ]]; then
    local options
    options=$("$program" "$command" --help 2>/dev/null |
              grep -oE -- '(^|[ ,])--?[A-Za-z0-9][-A-Za-z0-9]*' | tr -d ' ,' | sort -u)
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$current")
    return
  fi
  if [ "$command" = settings ]; then
    case $COMP_CWORD in
      2) mapfile -t COMPREPLY < <(compgen -W "show set unset" -- "$current"); return ;;
      3) mapfile -t COMPREPLY < <(compgen -W "InstallDate UnsupportMajor UnsupportMinor guid" -- "$current")
         return ;;
    esac
  fi
  mapfile -t COMPREPLY < <(compgen -f -- "$current")
}
complete -o filenames -F _ktq ktq
