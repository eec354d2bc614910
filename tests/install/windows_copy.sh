#!/bin/bash
# windows_copy.sh TREE WORK KTQ WINE_RUN WINE_PREFIX README PYTHON
# The installed copy step of a Windows PC (TREE's
# share/ZentorAppInfo/windows-copy), as the README shows it:
# - copy-records.cmd, run under Wine with %ProgramData% naming a data folder
#   of this test's own and an S: drive mapped to a scratch folder that
#   stands for the share, copies exactly the records (top folder and
#   subfolders; no ~ktq*.tmp file, no other file) to SHARE\%COMPUTERNAME%
#   with their paths, bytes and modification times; a second run after one
#   record changed and another was removed from the PC copies the change
#   and keeps the removed one; a PC without a data folder copies nothing
#   and succeeds; a share that cannot be reached fails the run; tools of a
#   user's planted in %TEMP%, where the run starts, are never run;
# - copy-records.xml is a task that runs it daily as SYSTEM with a random
#   delay (task_definition.py), and that check refuses definitions that
#   break each of those rules.
set -uo pipefail
tree=$1 work=$2 ktq=$3 wine_run=$4 prefix=$5 readme=$6 python=$7
here=$(cd "$(dirname "$0")" && pwd)
copy_dir=$tree/share/ZentorAppInfo/windows-copy
script=$copy_dir/copy-records.cmd
task=$copy_dir/copy-records.xml
guid="{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"
status=0
fail() { echo "FAIL: $*"; status=1; }

rm -rf "$work" && mkdir -p "$work" || exit 1

# --- the README shows both files as they are --------------------------------
# The script keeps CRLF line ends, as Windows' own batch files have them.
if [ "$(tr -d '\r' < "$script" | wc -l)" -ne "$(grep -c $'\r$' "$script")" ]; then
  fail "$script has lines that do not end in CRLF"
fi
for shown in "bat:$script" "xml:$task"; do
  fence=${shown%%:*} file=${shown#*:}
  block=$(awk -v fence='```'"$fence" '$0 == fence { on = 1; next } on && $0 == "```" { exit } on' "$readme")
  if [ "$block" != "$(tr -d '\r' < "$file")" ]; then
    fail "README.md's first \`\`\`$fence block is not $file as it is"
  fi
done

# --- the task definition -------------------------------------------------------
"$python" "$here/task_definition.py" "$task" copy-records.cmd || fail "$task"
# Each definition below breaks one rule; the check must refuse every one.
broken() {
  local name=$1 expression=$2
  sed "$expression" "$task" > "$work/$name.xml"
  if cmp -s "$task" "$work/$name.xml"; then
    fail "the change for $name altered nothing in $task"
  elif "$python" "$here/task_definition.py" "$work/$name.xml" copy-records.cmd > /dev/null; then
    fail "task_definition.py took $name.xml"
  fi
}
broken other-namespace 's|/mit/task"|/mit/tusk"|'
broken not-system 's|<UserId>S-1-5-18</UserId>|<UserId>S-1-5-19</UserId>|'
broken no-random-delay '/<RandomDelay>/d'
broken weekly 's|<DaysInterval>1</DaysInterval>|<DaysInterval>7</DaysInterval>|'
broken other-command 's|copy-records\.cmd</Command>|other.cmd</Command>|'
broken cut-short '/<\/Task>/d'

# --- the script under Wine -----------------------------------------------------
# Windows paths of unix ones, through Wine's Z: drive.
windows_path() { local path=${1//\//\\}; echo "Z:$path"; }
share=$work/share
mkdir -p "$share/fleet records"
# The first run boots the prefix, which makes its drive letters.
computer=$("$wine_run" "$prefix" cmd /c echo %COMPUTERNAME% | tr -d '\r\n')
if [ -z "$computer" ] || [ "$computer" = %COMPUTERNAME% ]; then
  echo "Wine gave no COMPUTERNAME"; exit 1
fi
copied=$share/fleet\ records/$computer
# S: stands for \\SERVER\SHARE.
ln -sfn "$share" "$prefix/dosdevices/s:" || exit 1
trap 'rm -f "$prefix/dosdevices/s:"' EXIT

# Runs the installed script with the share $1 (a Windows path) on a PC whose
# %ProgramData% is $work/pc/ProgramData and whose %TEMP% is $work/pc/temp,
# through a batch file of its own started in %TEMP%; leaves its output in
# $work/run.txt. %TEMP% holds a user's robocopy.cmd and xcopy.cmd, which
# the script must never run.
planted="robocopy.cmd xcopy.cmd"
run_script() {
  mkdir -p "$work/pc/temp"
  for tool in $planted; do
    printf '@echo off\r\necho planted> "%%~dp0ran-%s.txt"\r\nexit /b 0\r\n' "$tool" > "$work/pc/temp/$tool"
  done
  printf '@echo off\r\nset "ProgramData=%s"\r\nset "TEMP=%s"\r\ncd /d "%%TEMP%%"\r\ncall "%s" "%s"\r\nexit /b %%errorlevel%%\r\n' \
    "$(windows_path "$work/pc/ProgramData")" "$(windows_path "$work/pc/temp")" \
    "$(windows_path "$script")" "$1" > "$work/run.cmd"
  "$wine_run" "$prefix" cmd /c "$(windows_path "$work/run.cmd")" > "$work/run.txt" 2>&1
}


# The PC's records: written by the library (the port's ktq write), with
# modification times of their own, in the top folder and two subfolders,
# beside a writer's temporary file in two of them and a file of another kind.
port=$work/port
records=$port/var/lib/KestrinZentor
data=$work/pc/ProgramData/KestrinZentor
mkdir -p "$records/dept/site" "$data" || exit 1
export ZENTOR_ROOT=$port
"$ktq" settings set InstallDate now > /dev/null && "$ktq" settings set guid "$guid" > /dev/null || exit 1
"$ktq" write top.xml "first text" > /dev/null && "$ktq" write dept/inner.xml "second text" > /dev/null &&
  "$ktq" write dept/site/deep.xml "third text" > /dev/null || exit 1
cp -a "$records/." "$data/" || exit 1
touch -d '2024-03-05 06:07:08' "$data/top.KTQ"
touch -d '2023-11-12 13:14:15' "$data/dept/inner.KTQ"
touch -d '2022-07-08 09:10:11' "$data/dept/site/deep.KTQ"
echo "half a record" > "$data/~ktq0123456789ABCDEF.tmp"
echo "half a record" > "$data/dept/~ktqFEDCBA9876543210.tmp"
echo "not a record" > "$data/notes.txt"
cp -a "$data/top.KTQ" "$work/top-before.KTQ"

# Fails unless the PC's copy on the share holds exactly the relative paths
# given, each with the bytes and modification time of REFERENCE_DIR's file
# of that path, and ktq inspect finds every record ok.
expect_copy() {
  local reference=$1; shift
  local wanted found path
  wanted=$(printf '%s\n' "$@" | sort)
  found=$(cd "$copied" 2>/dev/null && find . -type f -printf '%P\n' | sort)
  if [ "$found" != "$wanted" ]; then
    fail "the share holds [$(echo $found)], not [$(echo $wanted)]"
    return
  fi
  for path in "$@"; do
    cmp -s "$reference/$path" "$copied/$path" || fail "$path: other bytes on the share"
    if [ "$(stat -c %y "$reference/$path")" != "$(stat -c %y "$copied/$path")" ]; then
      fail "$path: modified $(stat -c %y "$copied/$path") on the share, $(stat -c %y "$reference/$path") on the PC"
    fi
  done
  "$ktq" inspect "$copied" > "$work/inspect.txt" 2>&1 || fail "ktq inspect of the copy: $(cat "$work/inspect.txt")"
  if [ "$(grep -c ': ok' "$work/inspect.txt")" -ne $# ]; then
    fail "ktq inspect did not find the $# records ok: $(cat "$work/inspect.txt")"
  fi
}

run_script 'S:\fleet records\' || fail "first run exited $?: $(cat "$work/run.txt")"
echo "first run: $(tr -d '\r' < "$work/run.txt" | tr '\n' ' ')"
expect_copy "$data" top.KTQ dept/inner.KTQ dept/site/deep.KTQ
left=$(cd "$work/pc/temp" && ls -A | grep -vxF -e robocopy.cmd -e xcopy.cmd)
[ -z "$left" ] || fail "the run left $(echo $left) in %TEMP%"

# A changed record, one the PC no longer has, one unchanged.
"$ktq" write dept/inner.xml "second text, changed" > /dev/null || exit 1
cp "$records/dept/inner.KTQ" "$data/dept/inner.KTQ"
touch -d '2025-01-02 03:04:05' "$data/dept/inner.KTQ"
cmp -s "$data/dept/inner.KTQ" "$copied/dept/inner.KTQ" && fail "the changed record has the bytes it had"
rm "$data/top.KTQ"
mkdir -p "$work/kept" && cp -a "$work/top-before.KTQ" "$work/kept/top.KTQ" &&
  cp -a "$data/dept" "$work/kept/" || exit 1
run_script 'S:\fleet records' || fail "second run exited $?: $(cat "$work/run.txt")"
expect_copy "$work/kept" top.KTQ dept/inner.KTQ dept/site/deep.KTQ

# A PC where no program has written a record yet.
rm -rf "$work/pc/ProgramData/KestrinZentor"
rm -rf "$copied"
run_script 'S:\fleet records' || fail "a run without a data folder exited $?: $(cat "$work/run.txt")"
[ ! -e "$copied" ] || fail "a run without a data folder made $copied"

# No run started a look-alike tool from %TEMP%.
ran=$(cd "$work/pc/temp" && ls ran-* 2>/dev/null)
[ -z "$ran" ] || fail "the script ran the planted $(echo $ran)"

# A share that is not there: the run must fail, so that the task shows it.
cp -a "$records" "$work/pc/ProgramData/" || exit 1
if run_script 'Q:\no share'; then
  fail "a run to an unmapped drive exited 0: $(cat "$work/run.txt")"
fi

[ "$status" -eq 0 ] && echo "the copy step and its task definition hold"
exit "$status"
