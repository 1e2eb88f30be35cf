#!/bin/sh
# A filer that must fail the crash sweep: it copies each message where
# MANIFEST says (lines: message, recipient's copy, sender's copy, backup
# folder, tab-separated) and then moves it, and never flushes anything.
# A cut can keep the move and lose the copies. The bytes are written, not
# cloned, as a file system with reflinks would clone them without any data.
tab=$(printf '\t')
while IFS="$tab" read -r m r s b; do
  [ -f "$m" ] || continue
  mkdir -p "$(dirname "$r")" "$(dirname "$s")" "$b"
  for c in "$r" "$s"; do cmp -s "$m" "$c" || cat "$m" >"$c"; done
  mv -n "$m" "$b/"
done < "$1"
