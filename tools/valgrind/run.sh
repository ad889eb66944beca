#!/usr/bin/env bash
# valgrind memcheck of the library (make valgrind): run.sh RLIB SHIM [RLIB_O0]
# 1. the test files of tools/valgrind/subset.R (results and error paths);
# 2. FUZZ_RUNS fuzz cases per registered entry point, through the in-place
#    shim and, for every tenth case, through .C;
# 3. with RLIB_O0, an unoptimised build, the basic model's tests again.
# Any memory error, and any definitely lost block, fails the run; the full
# valgrind logs are in out/valgrind. R 4.2 from Debian is clean under memcheck, so
# no suppressions are needed.
set -euo pipefail
rlib=$1 shim=$2 rlib_o0=${3:-}
out=out/valgrind
mkdir -p "$out"
vg="valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite"
vg="$vg --show-leak-kinds=definite --error-exitcode=42 --track-origins=yes"
status=0
run() {
  local name=$1; shift
  if R_LIBS="${lib:-$rlib}" R -d "$vg --log-file=$out/$name.log" --vanilla --no-echo "$@" > "$out/$name.out" 2>&1; then
    :
  else
    echo "valgrind $name: failed (status $?)"; status=1
  fi
  grep -E "ERROR SUMMARY|definitely lost" "$out/$name.log" | sed "s/^==[0-9]*==/valgrind $name:/"
  grep -E "^(SUMMARY|SKIP|FINDING|valgrind subset)" "$out/$name.out" || tail -n 3 "$out/$name.out"
}
run tests -f tools/valgrind/subset.R
run fuzz -f tools/fuzz/fuzz.R --args --shim "$shim" --entry all --seed "${SEED:-1}" \
  --runs "${FUZZ_RUNS:-300}" --slow 60
if [ -n "$rlib_o0" ]; then
  lib="$rlib_o0" run basic-O0 -f tools/valgrind/subset.R --args test-basic.R
fi
if [ "$status" -ne 0 ]; then
  echo "see $out/*.log"
fi
exit $status
