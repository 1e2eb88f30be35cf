#!/bin/bash
# Builds the libFuzzer targets with clang in the build folder $1 and runs
# each one for a bounded time (FUZZ_SECONDS, 60 by default) on a copy of
# its seed corpus. Exits 1 when any target finds a crash or a broken
# property; the input that did it is kept in $1/fuzz-findings/<target>/.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: bash fuzz/run.sh BUILD_DIR" >&2
  exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=${FUZZ_SECONDS:-60}

cmake -S "$src" -B "$build" -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOSTROOM_FUZZ=ON -DBUILD_TESTING=OFF \
  -DPOSTROOM_WERROR=ON
cmake --build "$build" -j2 --target headers_fuzz cdate_fuzz trim_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for t in headers cdate trim; do
  mkdir -p "$work/$t" "$build/fuzz-findings/$t"
  cp "$src/fuzz/corpus/$t/"* "$work/$t/"
  echo "== $t: ${seconds}s"
  if ! "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -max_len=65536 \
       -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$t/" \
       "$work/$t" 2>"$work/$t.log"; then
    failed=1
    echo "== $t FOUND A CRASH; the input is in $build/fuzz-findings/$t/"
    tail -n 60 "$work/$t.log"
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/$t.log" || true
done
exit $failed
