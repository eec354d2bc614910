#!/bin/bash
# Runs every fuzz target of the fuzz build at once for SECONDS each, from a
# copy of the project's seed corpus, and prints each target's executions and
# final coverage: run-fuzzers.sh BUILD_DIR SECONDS
# Exit status 1 when any target found a crash, a leak or a broken oracle
# (its reproducer is left in BUILD_DIR/fuzz-findings/).
set -u
build=$1 seconds=$2
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
fuzz="$source_dir/tests/fuzz"
targets=(record_reader_fuzz write_app_info_fuzz containment_fuzz settings_fuzz)
declare -A corpus=([record_reader_fuzz]=record_reader [write_app_info_fuzz]=write_app_info
                   [containment_fuzz]=containment [settings_fuzz]=settings)
declare -A dictionary=([record_reader_fuzz]=record.dict [write_app_info_fuzz]=names.dict
                       [containment_fuzz]=names.dict [settings_fuzz]=)

mkdir -p "$build/fuzz-findings"
pids=()
for target in "${targets[@]}"; do
  work="$build/fuzz-corpus/$target"
  mkdir -p "$work"
  [ -d "$fuzz/corpus/${corpus[$target]}" ] && cp -n "$fuzz/corpus/${corpus[$target]}"/* "$work"/ 2>/dev/null
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$target-")
  [ -n "${dictionary[$target]}" ] && options+=(-dict="$fuzz/${dictionary[$target]}")
  "$build/tests/fuzz/$target" "${options[@]}" "$work" >"$build/$target.log" 2>&1 &
  pids+=($!)
done

status=0
printf '%-22s %12s %8s %8s  %s\n' target executions edges features result
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then result=clean; else result="FAILED (see $build/$target.log)"; status=1; fi
  log="$build/$target.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  features=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  printf '%-22s %12s %8s %8s  %s\n' "$target" "${runs:-?}" "${coverage:-?}" "${features:-?}" "$result"
done
exit $status
