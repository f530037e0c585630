#!/usr/bin/env bash
# Fails when an exported function returns a number spelled RTS_UI32 and takes
# a trailing RTS_RESULT* without declaring that it answers a throw as a value
# (RTS_ON_THROW(name, Value)). RTS_RESULT and RTS_UI32 are one type to the
# compiler, so only the spelling tells a count from a result code.
set -uo pipefail
cd "$(dirname "$0")/.."
dirs="os runtime comm security plccom handler connector driver legacy"
bad=0
while IFS= read -r -d '' cpp; do
  # Names of the C functions in the file's export lists (BOTH, LC and C rows).
  names=$(sed -nE 's/^[[:space:]]*(BOTH|LC)\([a-z0-9_]+, ([A-Za-z0-9_]+)\).*/\2/p; s/^[[:space:]]*C\(([A-Za-z0-9_]+)\).*/\1/p' "$cpp" | sort -u)
  [ -n "$names" ] || continue
  dir=$(dirname "$cpp")
  for n in $names; do
    # The definition or declaration, joined up to its closing parenthesis.
    sig=$(cat "$dir"/*.h "$dir"/*.cpp 2>/dev/null | tr '\n' ' ' |
          grep -oE "(^|[;}{ ])RTS_UI32 $n\([^)]*\)" | head -1)
    [ -n "$sig" ] || continue
    last=${sig##*,}
    last=${last##*(}
    if grep -qE 'RTS_RESULT\*' <<<"$last" &&
       ! grep -qE "RTS_ON_THROW\($n, (Value|Zero)\)" "$cpp"; then
      echo "$cpp: $n returns an RTS_UI32 number with a trailing RTS_RESULT*: declare RTS_ON_THROW($n, Value)"
      bad=1
    fi
  done
done < <(find $dirs -name '*.cpp' -print0 2>/dev/null)
[ $bad = 0 ] && echo "export answers: ok"
exit $bad
