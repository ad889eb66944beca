#!/usr/bin/env bash
# Long fuzz run: run-long.sh SHIM N JOBS SEED OUTDIR
# For every entry point and reader, N cases of the given seed split into JOBS chunks
# that run side by side (chunk j covers cases j*N/JOBS .. (j+1)*N/JOBS - 1).
# Each chunk logs to OUTDIR/ENTRY-j.log and names its current case in
# OUTDIR/ENTRY-j.trace, so a crash or hang points at the case to replay
# (make fuzz-one ENTRY=... SEED=... CASE=...). A chunk that runs longer than
# CHUNK_TIMEOUT seconds (default 3 hours) counts as a hang.
set -uo pipefail
shim=$1 n=$2 jobs=$3 seed=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
timeout_s=${CHUNK_TIMEOUT:-10800}
mkdir -p "$out"
status=0
for entry in contlikC contlikdropC contlikstutterdropC read_peaks read_references read_frequencies; do
  pids=()
  for ((j = 0; j < jobs; j++)); do
    first=$(( j * n / jobs )); last=$(( (j + 1) * n / jobs ))
    timeout "$timeout_s" Rscript "$here/fuzz.R" --shim "$shim" --entry "$entry" \
      --seed "$seed" --first "$first" --runs $(( last - first )) \
      --trace "$out/$entry-$j.trace" --findings "$out/findings" \
      > "$out/$entry-$j.log" 2>&1 &
    pids+=($!)
  done
  for ((j = 0; j < jobs; j++)); do
    wait "${pids[$j]}"; rc=$?
    if [ "$rc" -ne 0 ]; then
      status=1
      case $rc in
        1) what="findings (see the FINDING lines)";;
        86) what="AddressSanitizer or LeakSanitizer report";;
        87) what="UndefinedBehaviorSanitizer report";;
        124) what="hang (timeout)";;
        *) what="crash or error, status $rc";;
      esac
      echo "$entry chunk $j: $what; last case started: $(tail -n 1 "$out/$entry-$j.trace" 2>/dev/null)"
      grep -E 'FINDING|ERROR|SUMMARY: |runtime error|Error' "$out/$entry-$j.log" | head -n 20
    fi
  done
  if grep -q "^SKIP $entry" "$out/$entry-0.log"; then
    echo "$entry: not registered in this build, skipped"
    continue
  fi
  # Totals over the chunks.
  grep -h "^SUMMARY entry=$entry " "$out/$entry"-*.log | awk -v e="$entry" '
    { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] += kv[2];
        if (kv[1] == "max_call_s" && kv[2] > mx) mx = kv[2];
        if (kv[1] == "elapsed_s" && kv[2] > el) el = kv[2] } }
    END { printf "TOTAL %s: %d cases, %d values (%d not finite), %d R errors, %d findings, slowest call %.4f s, wall %.0f s\n",
          e, v["runs"], v["values"], v["nonfinite"], v["errors"], v["findings"], mx, el }'
done
exit $status
