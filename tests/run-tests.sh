#!/bin/sh
# run-tests.sh [BUILD]: every test of a build, as ctest runs them, and then each test that
# skipped itself with the reason it gave, which says what it needs. The status is ctest's.
build=${1:-build}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
status=$?
log="$build/Testing/Temporary/LastTest.log"
[ -f "$log" ] && awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; reason = ""; next }
  /^SKIP: / { reason = substr($0, 7); next }
  /: Skipped$/ { if ((getline line) > 0) reason = line; next }
  /^Test (Passed|Failed)\.$/ { next }
  /^Test [A-Za-z ]+\.$/ { if (reason != "") printf "skipped %s: %s\n", name, reason; reason = "" }
' "$log" | sort
exit $status
