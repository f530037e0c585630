#!/usr/bin/env bash
# Fails when a subsystem includes a header of a subsystem it does not stand on,
# or when an OpenSSL header is included outside security/ or an expat header
# outside runtime/. Tests count as their subsystem (tests/<subsystem>/...).
# The order mirrors the link dependencies in CMakeLists.txt.
#
# In kit code (every subsystem but os/; not tests, tools, fuzz targets or
# benchmarks) it also fails on an operating-system header, which belongs to
# os/ alone, and on the standard library's locks and condition variables: kit
# code takes the ranked lock (os/SysSem/RtsLock.h) and waits in the os layer.
#
# Usage: check_layering.sh [root]   (default: the tree this script lies in)
set -uo pipefail
if [ $# -gt 0 ]; then cd "$1" || exit 2; else cd "$(dirname "$0")/.."; fi

KIT="runtime comm security plccom handler connector driver legacy"
# OS headers: POSIX and Linux system interfaces (the C++ library's own
# headers, <cstdio> and the like, are not among them).
OS_HEADER='^(sys/.*|netinet/.*|arpa/.*|net/.*|linux/.*|asm/.*|poll\.h|unistd\.h|fcntl\.h|termios\.h|pthread\.h|semaphore\.h|dlfcn\.h|netdb\.h|ifaddrs\.h|sched\.h|signal\.h|spawn\.h|syslog\.h|pwd\.h|grp\.h|dirent\.h|mqueue\.h|pty\.h)$'
STD_LOCK='std::(mutex|recursive_mutex|timed_mutex|recursive_timed_mutex|shared_mutex|shared_timed_mutex|lock_guard|unique_lock|scoped_lock|shared_lock|condition_variable|condition_variable_any)([^A-Za-z0-9_]|$)'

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
is_kit() { # path relative to the root
  local top=${1%%/*}
  [[ " $KIT " == *" $top "* ]]
}

# Standard locks in kit code, in one pass (comments dropped first).
kit_dirs=()
for d in $KIT; do [ -d "./$d" ] && kit_dirs+=("./$d"); done
if [ ${#kit_dirs[@]} -gt 0 ]; then
  while IFS= read -r hit; do
    rel=${hit%%:*}; rel=${rel#./}
    is_kit "$rel" || continue
    rest=${hit#*:}
    echo "$rel:${rest%%:*}: kit code uses a standard lock or condition variable (take rts::RtsLock): ${rest#*:}"; bad=1
  done < <(find "${kit_dirs[@]}" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 |
             xargs -0 -r awk -v re="$STD_LOCK" '{ t = $0; sub(/\/\/.*$/, "", t); if (t ~ re) { gsub(/^[ \t]+/, "", t); print FILENAME ":" FNR ":" t } }')
fi

inc_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"]'
while IFS= read -r -d '' file; do
  rel=${file#./}
  top=${rel%%/*}
  [ "$top" = tests ] && { rest=${rel#tests/}; sub=${rest%%/*}; } || sub=$top
  [ -n "${ALLOWED[$sub]+x}" ] || continue
  kit=0
  if [ "$top" != tests ] && is_kit "$rel"; then kit=1; fi
  while IFS=: read -r line text; do
    [[ "$text" =~ $inc_re ]] || continue
    inc=${BASH_REMATCH[1]}
    first=${inc%%/*}
    if [ $kit = 1 ] && [[ "$inc" =~ $OS_HEADER ]]; then
      echo "$rel:$line: operating-system header outside os/: $inc"; bad=1
    elif [[ "$inc" == openssl/* ]] && [ "$sub" != security ]; then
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
