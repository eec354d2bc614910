#!/bin/bash
# Pads a PE file with zeros to a multiple of 8 bytes and writes its PE
# checksum: pe-pad-checksum.sh FILE
#
# An Authenticode signature starts on an 8-byte boundary, and signing pads
# the file to one and rewrites the checksum; removing the signature keeps
# both. A DLL already padded and checksummed therefore comes back byte for
# byte when its signature is removed.
set -euo pipefail
file=$1
size=$(stat -c %s "$file")
padded=$(( (size + 7) / 8 * 8 ))
if [ "$padded" -ne "$size" ]; then
  truncate -s "$padded" "$file"
fi

# The checksum field is 64 bytes into the optional header, which follows
# the 4-byte signature and the 20-byte file header at e_lfanew.
header=$(od -An -tu4 -j 60 -N 4 "$file" | tr -d ' ')
field=$(( header + 88 ))
# The 16-bit little-endian words of the file with the field taken as zero,
# added with end-around carry, then the file's length.
sum=$(od -An -v -tu2 -w2 "$file" | awk -v first=$(( field / 2 )) -v size="$padded" '
  NR - 1 != first && NR - 1 != first + 1 { s += $1; s = s % 65536 + int(s / 65536) }
  END { s = s % 65536 + int(s / 65536); printf "%d\n", s + size }')
bytes=$(printf '\\%03o' $(( sum & 255 )) $(( (sum >> 8) & 255 )) $(( (sum >> 16) & 255 )) \
  $(( (sum >> 24) & 255 )))
printf %b "$bytes" | dd of="$file" bs=1 seek="$field" conv=notrunc status=none
