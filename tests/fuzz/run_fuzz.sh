#!/bin/sh
# Runs one libFuzzer target on a working copy of its seeds and prints how many inputs it tried.
# Usage: run_fuzz.sh <test> <target> <seeds> <work dir> <stats dir> [libFuzzer options...]
set -u
test=$1 target=$2 seeds=$3 work=$4 stats=$5
shift 5
mkdir -p "$work" "$stats"
cp -n "$seeds"/* "$work"/ 2>/dev/null
log="$stats/$test.log"
"$target" -print_final_stats=1 "$@" "$work" >"$log" 2>&1
status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
summary="$test: ${runs:-?} executions, ${rate:-?} per second"
echo "$summary" >"$stats/$test.summary"
echo "$summary"
if [ $status -ne 0 ]; then
  tail -n 80 "$log"
fi
exit $status
