#!/usr/bin/env bash
# Runs one part of `make test` with its output in build/logs/PART.log, so that parts run
# side by side under `make -j` do not mix their output. Prints one line when the part ends;
# a part that fails prints its whole log after that line, between markers with its name.
#   usage: scripts/run-part.sh PART COMMAND [ARGUMENT...]
set -uo pipefail
part=$1
shift
mkdir -p build/logs
log=build/logs/$part.log
start=$SECONDS
echo "== $part: started"
"$@" > "$log" 2>&1
status=$?
elapsed=$((SECONDS - start))
if [ $status -eq 0 ]; then
  # The last line of a suite is its count (pytest's "N passed", ctest's "100% tests passed").
  summary=$(grep -E 'passed|tests passed|Success' "$log" | tail -n 1)
  echo "== $part: passed in ${elapsed} s${summary:+ ($summary)}"
  exit 0
fi
echo "== $part: FAILED in ${elapsed} s (exit $status); its log, $log:"
echo "---- $part ----"
cat "$log"
echo "---- end of $part ----"
exit $status
