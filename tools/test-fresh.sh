#!/bin/bash
# Sets the project up the way the README tells a new user to, on a minimal
# Debian root made anew for this run: tools/test-fresh.sh [MAKE-ARGUMENT...]
#
# As root. The root is a `debootstrap --variant=minbase` of the machine's own
# Debian release, from the machine's own apt sources of that release, which
# become the root's sources. Into it go a clone of the repository's committed
# HEAD and a copy of ../shared beside it. There, as root with a clean
# environment, it runs the command of the README's line above its command
# block, then each command of the block as written, then `make
# MAKE-ARGUMENT...` when given. It fails if any of them fails, or if `git
# status` in the clone then lists anything: the build must write only under
# ignored folders.
#
# Downloaded packages are kept in $ZENTOR_FRESH_CACHE (default
# /var/cache/zentor-test-fresh) between runs; a kept .deb saves only its
# download, since the root and everything installed in it are new each run.
# Processes and mounts inside the root are cleaned up on every way out.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${ZENTOR_FRESH_CACHE:-/var/cache/zentor-test-fresh}
extra=("$@")
# The whole environment of every command run inside the root.
clean_env=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root)
# The clone inside the root; ../shared goes beside it.
checkout=/root/work/ZentorAppInfo

say() { echo "test-fresh: $*"; }

# --- steps and their times ----------------------------------------------------
started=$SECONDS
step_names=()
step_times=()
step=""
step_start=0

end_step() {
  if [ -n "$step" ]; then
    step_names+=("$step")
    step_times+=($((SECONDS - step_start)))
    step=""
  fi
}

begin() {
  end_step
  step=$1
  step_start=$SECONDS
  say "[$((${#step_names[@]} + 1))] $step"
}

minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# --- the root's processes and mounts ------------------------------------------
work=""
root=""

# Ids of the processes whose root directory is the root or lies within it.
root_processes() {
  local entry link
  for entry in /proc/[0-9]*; do
    link=$(readlink "$entry/root" 2>/dev/null) || continue
    if [ "$link" = "$root" ] || [ "${link#"$root"/}" != "$link" ]; then
      echo "${entry#/proc/}"
    fi
  done
}

stop_root_processes() {
  local pids signal
  # shellcheck disable=SC2086  # the ids, one word each
  for signal in TERM KILL; do
    pids=$(root_processes)
    [ -z "$pids" ] && return 0
    say "stopping what still runs in the root (SIG$signal):" $pids
    kill -s "$signal" $pids 2>/dev/null || true
    for _ in $(seq 50); do
      [ -z "$(root_processes)" ] && return 0
      sleep 0.1
    done
  done
  say "still running in the root: $(root_processes | tr '\n' ' ')"
  return 1
}

# Mount points at or under the root, deepest first.
root_mounts() {
  awk -v root="$root" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r
}

unmount_root() {
  local point
  for point in $(root_mounts); do
    umount "$point" || true
  done
  for point in $(root_mounts); do
    say "$point is still busy: detaching it"
    umount -l "$point" || true
  done
  [ -z "$(root_mounts)" ]
}

# --- every way out ------------------------------------------------------------
result=""
status=0
cleaned=0

finish() {
  [ $cleaned -eq 1 ] && return
  cleaned=1
  # A second Ctrl-C must not cut the clean-up short.
  trap '' INT TERM HUP
  local failed_step=$step i
  if [ -n "$work" ]; then
    begin "clean up the root"
    stop_root_processes || true
    # Never remove the root while anything is mounted in it: a bind mount
    # would take the package cache or the machine's /dev along.
    if unmount_root; then
      rm -rf "$work" || say "could not remove $work"
    else
      say "mounts are left under $root, so it stays: $(root_mounts | tr '\n' ' ')"
      [ "$result" = PASSED ] && result="mounts left"
    fi
  fi
  end_step
  say "times:"
  for i in "${!step_names[@]}"; do
    printf 'test-fresh:   %-44s %s\n' "${step_names[$i]}" "$(minutes "${step_times[$i]}")"
  done
  printf 'test-fresh:   %-44s %s\n' total "$(minutes $((SECONDS - started)))"
  if [ "$result" = PASSED ]; then
    say "PASSED: the README's setup works on a fresh Debian $VERSION_ID root"
  elif [ "$result" = "mounts left" ]; then
    say "FAILED: the root's mounts could not be removed"
  else
    say "FAILED in step: ${failed_step:-clean up the root} ($result)"
  fi
}

trap 'status=$?; result=${result:-"exit status $status"}; finish; [ "$result" = PASSED ] || exit $((status ? status : 1))' EXIT
trap 'result=interrupted; exit 130' INT
trap 'result=terminated; exit 143' TERM HUP

# --- the machine --------------------------------------------------------------
begin "tools on this machine"
if [ "$(id -u)" -ne 0 ]; then
  say "must run as root: it makes a Debian root and chroots into it"
  exit 1
fi
if [ ! -d "$here/../shared" ]; then
  say "there is no ../shared beside the repository, which the tests need"
  exit 1
fi
shared=$(cd "$here/../shared" && pwd)
"$here/tools/install-deps.sh" fresh
say "testing the committed HEAD: $(git -C "$here" log -1 --format='%h %s')"
if [ -n "$(git -C "$here" status --porcelain)" ]; then
  say "(the working tree has changes that are not committed; they are not tested)"
fi

# Every "uri suite components signed-by" of binary packages in the machine's
# apt sources, one a line: components comma-separated, "-" for no signed-by.
apt_sources() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk '{ sub(/#.*/, "") }
         $1 == "deb" {
           signed = "-"
           if (match($0, /\[[^]]*\]/)) {
             options = substr($0, RSTART + 1, RLENGTH - 2)
             $0 = substr($0, 1, RSTART - 1) substr($0, RSTART + RLENGTH)
             if (match(options, /signed-by=[^ \t]+/)) signed = substr(options, RSTART + 10, RLENGTH - 10)
           }
           components = $4
           for (i = 5; i <= NF; i++) components = components "," $i
           print $2, $3, components, signed
         }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         {
           delete field
           name = ""
           for (i = 1; i <= NF; i++) {
             if ($i ~ /^#/) continue
             if ($i ~ /^[ \t]/) { field[name] = field[name] "\n" $i; continue }
             name = tolower(substr($i, 1, index($i, ":") - 1))
             field[name] = substr($i, index($i, ":") + 1)
           }
           if (tolower(field["enabled"]) ~ /no/ || (" " field["types"] " ") !~ /[ \t]deb[ \t]/) next
           # A key given inline is not carried over: the root has the keyring.
           signed = field["signed-by"]
           gsub(/^[ \t]+|[ \t]+$/, "", signed)
           if (signed == "" || signed ~ /[ \t\n]/) signed = "-"
           components = field["components"]
           gsub(/^[ \t]+|[ \t]+$/, "", components)
           gsub(/[ \t]+/, ",", components)
           n = split(field["uris"], uris, /[ \t\n]+/)
           m = split(field["suites"], suites, /[ \t\n]+/)
           for (u = 1; u <= n; u++)
             for (s = 1; s <= m; s++)
               if (uris[u] != "" && suites[s] != "") print uris[u], suites[s], components, signed
         }' "$file"
  done
}

# The machine's release: its suite and those named after it (-updates,
# -security); other archives of the machine are not part of a fresh one.
# shellcheck source=/dev/null
. /etc/os-release
codename=${VERSION_CODENAME:?/etc/os-release names no release}
mapfile -t sources < <(apt_sources | awk -v suite="^$codename(-[a-z]+)?\$" '$2 ~ suite && !seen[$0]++')
mirror="" components="" keyring=""
for line in "${sources[@]}"; do
  read -r uri suite parts signed <<< "$line"
  if [ "$suite" = "$codename" ] && [ -z "$mirror" ]; then
    mirror=$uri components=$parts
    [ "$signed" != - ] && keyring=$signed
  fi
done
if [ -z "$mirror" ]; then
  say "the apt sources of this machine have no $codename suite"
  exit 1
fi
say "Debian $VERSION_ID ($codename) from $mirror; the root's sources:"
for line in "${sources[@]}"; do say "  $line"; done

mkdir -p "$cache/archives/partial"
# One run at a time uses the package cache.
exec 8> "$cache/lock"
if ! flock -n 8; then
  say "waiting for another run to leave $cache"
  flock 8
fi

# --- the fresh root -----------------------------------------------------------
begin "debootstrap --variant=minbase $codename"
work=$(mktemp -d /var/tmp/zentor-test-fresh.XXXXXX)
root=$work/root
mkdir "$root"
debootstrap --variant=minbase --components="$components" ${keyring:+--keyring="$keyring"} \
  --cache-dir="$cache/archives" "$codename" "$root" "$mirror" > "$work/debootstrap.log" 2>&1 ||
  { cat "$work/debootstrap.log"; exit 1; }
say "$(grep -c '^I: Validating' "$work/debootstrap.log" || true) packages validated, root in $root"

begin "the machine's sources, network, mounts"
rm -f "$root/etc/apt/sources.list"
for line in "${sources[@]}"; do
  read -r uri suite parts signed <<< "$line"
  options=""
  [ "$signed" != - ] && options="[signed-by=$signed] "
  echo "deb $options$uri $suite ${parts//,/ }"
done > "$root/etc/apt/sources.list"
cp /etc/resolv.conf /etc/hosts "$root/etc/"
# A chroot runs no init: packages must not start their services (such as the
# PostgreSQL cluster that installing postgresql makes) on this machine.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
# Wine keeps its shared memory in /dev/shm: a tmpfs of the root's own.
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"

begin "clone HEAD and copy ../shared"
git clone --quiet --no-checkout "$here" "$root$checkout"
git -C "$root$checkout" fetch --quiet origin HEAD
git -C "$root$checkout" checkout --quiet --detach FETCH_HEAD
cp -a "$shared" "$root${checkout%/*}/shared"
say "$checkout at $(git -C "$root$checkout" log -1 --format=%h), ${checkout%/*}/shared beside it"

# --- the README ---------------------------------------------------------------
# Its first code block holds the commands; the nearest line above the block
# that is not blank says, in one code span, what to run before them.
readme=$root$checkout/README.md
commands=()
prerequisite_line=""
fenced=0
while IFS= read -r line; do
  if [ $fenced -eq 0 ]; then
    if [[ $line == '```'* ]]; then
      fenced=1
    elif [[ -n ${line// /} ]]; then
      prerequisite_line=$line
    fi
  elif [[ $line == '```'* ]]; then
    break
  elif [[ -n ${line// /} ]]; then
    commands+=("$line")
  fi
done < "$readme"
# shellcheck disable=SC2016  # backquotes, not an expansion
spans=$(grep -o '`[^`]*`' <<< "$prerequisite_line" || true)
if [ ${#commands[@]} -eq 0 ] || [ "$(grep -c . <<< "$spans")" -ne 1 ]; then
  say "the README must have a command block and, in the line above it, one \`command\`"
  say "  line above the block: $prerequisite_line"
  exit 1
fi
prerequisite=${spans//\`/}
say "the README's line above its commands: $prerequisite_line"
say "the README's commands:"
for command in "${commands[@]}"; do say "  $command"; done
if [ ${#extra[@]} -gt 0 ]; then
  commands+=("make ${extra[*]}")
fi

# Runs a command line as written, as root in the root, in the directory given,
# with the clean environment and no terminal to ask on.
in_root() {  # directory, command line
  "${clean_env[@]}" chroot "$root" /bin/bash -c "cd $1 && $2" < /dev/null
}

begin "prerequisite: $prerequisite"
in_root /root "$prerequisite"

for command in "${commands[@]}"; do
  name=${command%%#*}
  begin "command: ${name%"${name##*[! ]}"}"
  in_root "$checkout" "$command"
done

begin "git status in the clone"
left=$(git -C "$root$checkout" status --porcelain)
if [ -n "$left" ]; then
  say "the build changed or added files that git does not ignore:"
  echo "$left"
  exit 1
fi
say "nothing changed or added outside ignored folders"
end_step

result=PASSED
