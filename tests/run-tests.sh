#!/bin/sh
# run-tests.sh [BUILD]: every test of a build, as ctest runs them, and then each test that
# skipped itself with the reason it gave, which says what it needs. The status is ctest's.
build=${1:-build}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
status=$?
log="$build/Testing/Temporary/LastTest.log"
# A GoogleTest test says "FILE:LINE: Skipped" and then its reason; a live test "SKIP: why".
[ -f "$log" ] && awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; next }
  /^SKIP: / { printf "skipped %s: %s\n", name, substr($0, 7); next }
  /: Skipped$/ { if ((getline line) > 0) printf "skipped %s: %s\n", name, line }
' "$log" | sort -u
exit $status
