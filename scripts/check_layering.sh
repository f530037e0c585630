#!/usr/bin/env bash
# Fails when a subsystem includes a header of a subsystem it does not stand on,
# or when an OpenSSL header is included outside security/ or an expat header
# outside runtime/. Tests count as their subsystem (tests/<subsystem>/...).
# The order mirrors the link dependencies in CMakeLists.txt.
set -uo pipefail
cd "$(dirname "$0")/.."

declare -A ALLOWED=(
  [os]="os runtime"
  [runtime]="os runtime"
  [comm]="os runtime comm"
  [security]="os runtime comm security"
  [plccom]="os runtime comm security plccom"
  [handler]="os runtime comm security plccom handler"
  [legacy]="os runtime comm security plccom legacy"
  [connector]="os runtime comm security plccom handler connector"
  [driver]="os runtime comm security plccom handler legacy connector driver"
)
SUBS="${!ALLOWED[*]}"

bad=0
while IFS= read -r -d '' file; do
  rel=${file#./}
  top=${rel%%/*}
  [ "$top" = tests ] && { rest=${rel#tests/}; sub=${rest%%/*}; } || sub=$top
  [ -n "${ALLOWED[$sub]+x}" ] || continue
  while IFS=: read -r line text; do
    inc=$(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"].*/\1/p' <<<"$text")
    [ -n "$inc" ] || continue
    first=${inc%%/*}
    if [[ "$inc" == openssl/* ]] && [ "$sub" != security ]; then
      echo "$rel:$line: OpenSSL header outside security/: $inc"; bad=1
    elif [[ "$inc" == expat* ]] && [ "$sub" != runtime ]; then
      echo "$rel:$line: expat header outside runtime/: $inc"; bad=1
    elif [[ " $SUBS " == *" $first "* && "$inc" == */* ]] && [[ " ${ALLOWED[$sub]} " != *" $first "* ]]; then
      echo "$rel:$line: $sub/ includes $inc from a subsystem it does not stand on"; bad=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file")
done < <(find ./os ./runtime ./comm ./security ./plccom ./handler ./connector ./driver ./legacy ./tests \
           -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 2>/dev/null)

if [ $bad = 0 ]; then echo "layering: ok"; fi
exit $bad
