#!/bin/bash
# Packs both Windows builds into one archive for a Windows team:
#   windows-sdk.sh OUTPUT_FOLDER X64_BUILD X86_BUILD [SIGNED_FOLDER]
# writes OUTPUT_FOLDER/ZentorAppInfo-<version>-windows.zip and prints its path.
#
# The archive holds x64/ and x86/ (the DLL, its debug file, the .def, the
# MSVC .lib and the mingw .dll.a, as `cmake --install` of each build lays
# them out), include/zentor/appinfo.h, README-windows.txt (the README's
# Windows part), LICENSE.txt (the packages' copyright and licence text) and
# SHA256SUMS (of every other entry). With SIGNED_FOLDER the DLLs are the
# signed copies SIGNED_FOLDER/x64/ZentorAppInfo.dll and x86/..., which must
# be the builds' DLLs once their signatures are removed (OSSLSIGNCODE names
# osslsigncode when it is not on PATH).
#
# Entries come in a fixed order, without folders, owners or extra fields,
# all with mode 0644 and one date: SOURCE_DATE_EPOCH, or when it is unset
# the date of the newest entry of cmake/debian/changelog. The same builds
# therefore give the same archive byte for byte.
set -euo pipefail

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "usage: $0 OUTPUT_FOLDER X64_BUILD X86_BUILD [SIGNED_FOLDER]" >&2
  exit 2
fi
output=$1
build64=$2
build32=$3
signed=${4:-}
source=$(cd "$(dirname "$0")/.." && pwd)
tool=${OSSLSIGNCODE:-osslsigncode}

# The version both builds were configured with.
project_version() {
  sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"
}
version=$(project_version "$build64")
if [ -z "$version" ] || [ "$(project_version "$build32")" != "$version" ]; then
  echo "$0: $build64 and $build32 are not configured builds of one version" >&2
  exit 1
fi

# The PE header's Machine field: 8664 for x64, 014c for x86.
pe_machine() {
  local header
  header=$(od -An -tu4 -j 60 -N 4 "$1" | tr -d ' ')
  od -An -tx2 -j $((header + 4)) -N 2 "$1" | tr -d ' '
}

if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  epoch=$SOURCE_DATE_EPOCH
else
  epoch=$(date -d "$(sed -n 's/^ -- .*>  //p' "$source/cmake/debian/changelog" | head -n 1)" +%s)
fi

mkdir -p "$output"
output=$(cd "$output" && pwd)
archive="$output/ZentorAppInfo-$version-windows.zip"
scratch=$(mktemp -d "$output/.sdk.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
stage="$scratch/stage"

width_files=(ZentorAppInfo.dll ZentorAppInfo.dll.debug ZentorAppInfo.def ZentorAppInfo.lib
  libZentorAppInfo.dll.a)
for row in "x64 $build64 8664" "x86 $build32 014c"; do
  read -r width build machine <<< "$row"
  cmake --install "$build" --prefix "$scratch/$width" > "$scratch/$width.log" ||
    { cat "$scratch/$width.log" >&2; exit 1; }
  tree="$scratch/$width"
  mkdir -p "$stage/$width"
  cp "$tree/bin/ZentorAppInfo.dll" "$tree/bin/ZentorAppInfo.dll.debug" "$tree/lib/ZentorAppInfo.def" \
    "$tree/lib/ZentorAppInfo.lib" "$tree/lib/libZentorAppInfo.dll.a" "$stage/$width/"
  if [ "$(pe_machine "$stage/$width/ZentorAppInfo.dll")" != "$machine" ]; then
    echo "$0: $build does not hold the $width DLL" >&2
    exit 1
  fi
  if [ -n "$signed" ]; then
    copy="$signed/$width/ZentorAppInfo.dll"
    "$tool" remove-signature -in "$copy" -out "$scratch/$width-removed.dll" > "$scratch/$width.log" 2>&1 ||
      { cat "$scratch/$width.log" >&2; exit 1; }
    if ! cmp -s "$scratch/$width-removed.dll" "$stage/$width/ZentorAppInfo.dll"; then
      echo "$0: $copy is not a signed copy of $build's DLL" >&2
      exit 1
    fi
    cp "$copy" "$stage/$width/ZentorAppInfo.dll"
  fi
done
mkdir -p "$stage/include/zentor"
cp "$scratch/x64/include/zentor/appinfo.h" "$stage/include/zentor/"

# Text files with Windows line ends. The README's Windows part runs from
# its "### Windows" heading to the next heading of that level or above
# (outside code blocks, where a line may start with a shell comment).
awk '/^### Windows$/ { inside = 1; print; next }
     inside && /^```/ { fenced = !fenced }
     inside && !fenced && /^##?#? / { exit }
     inside { print }' "$source/README.md" | sed 's/$/\r/' > "$stage/README-windows.txt"
if ! [ -s "$stage/README-windows.txt" ]; then
  echo "$0: README.md has no ### Windows part" >&2
  exit 1
fi
sed 's/$/\r/' "$source/cmake/debian/copyright" > "$stage/LICENSE.txt"

entries=(README-windows.txt LICENSE.txt include/zentor/appinfo.h)
for width in x64 x86; do
  for file in "${width_files[@]}"; do
    entries+=("$width/$file")
  done
done
(cd "$stage" && sha256sum "${entries[@]}") > "$stage/SHA256SUMS"
entries+=(SHA256SUMS)

(
  cd "$stage"
  chmod 0644 "${entries[@]}"
  touch -d "@$epoch" "${entries[@]}"
  # zip writes the DOS date in local time: UTC for every builder. -X leaves
  # out owners and extended times, -D folder entries.
  printf '%s\n' "${entries[@]}" | TZ=UTC zip -q -X -D -9 "$scratch/sdk.zip" -@
)
mv -f "$scratch/sdk.zip" "$archive"
echo "$archive"
