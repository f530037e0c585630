#!/usr/bin/env bash
# Runs scripts/check_layering.sh over small trees, each a clean base with one
# planted file, and checks the verdict and the line that names the file.
# Usage: check_layering_test.sh path/to/check_layering.sh
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
cases=0

# A tree that passes: kit code on the ranked lock and the os layer's wait, an
# os/ platform file with system headers and a standard lock, a test with both.
base() {
  local t=$1
  mkdir -p "$t/scripts" "$t/comm/CmpOk" "$t/os/SysOk" "$t/tests/comm/CmpOk"
  cp "$script" "$t/scripts/check_layering.sh"
  cat >"$t/comm/CmpOk/CmpOk.cpp" <<'CPP'
#include <cstdio>
#include <mutex> // only std::call_once of it
#include "os/SysSem/RtsLock.h"
#include "os/SysSocket/SysSockWait.h"
// No std::mutex here: rts::RtsLock, and a std::lock_guard only in this comment.
static rts::RtsLock g_lock(RTS_RANK_COMM_DRIVER, "ok");
int std_mutexes_counted = 0; // a name that merely starts like one
CPP
  cat >"$t/os/SysOk/SysOkPosix.cpp" <<'CPP'
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
static std::mutex g_m;
CPP
  cat >"$t/tests/comm/CmpOk/CmpOkTest.cpp" <<'CPP'
#include <condition_variable>
#include <sys/socket.h>
#include <unistd.h>
static std::mutex g_m;
static std::condition_variable g_cv;
CPP
}

# check NAME EXPECTED_STATUS EXPECTED_LINE_REGEX PATH CONTENT
check() {
  local name=$1 want=$2 line=$3 path=$4 content=$5
  local t="$work/$name"
  cases=$((cases + 1))
  base "$t"
  if [ -n "$path" ]; then
    mkdir -p "$t/$(dirname "$path")"
    printf '%s\n' "$content" >"$t/$path"
  fi
  local out status
  out=$(bash "$t/scripts/check_layering.sh" "$t" 2>&1)
  status=$?
  if [ "$status" != "$want" ]; then
    echo "FAIL $name: status $status, expected $want"; echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  elif [ -n "$line" ] && ! grep -qE "$line" <<<"$out"; then
    echo "FAIL $name: no line matching /$line/ in:"; echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check CleanTree 0 '^layering: ok$' "" ""
check EventfdInComm 1 '^comm/CmpBad/CmpBad.cpp:2: operating-system header outside os/: sys/eventfd.h$' \
  comm/CmpBad/CmpBad.cpp $'#include <cstring>\n#include <sys/eventfd.h>'
check PthreadInDriver 1 '^driver/Bad/Bad.h:1: operating-system header outside os/: pthread.h$' \
  driver/Bad/Bad.h '#  include <pthread.h>'
check TermiosInPosixFileOfRuntime 1 'runtime/CmpBad/CmpBadPosix.cpp:1: operating-system header outside os/: termios.h' \
  runtime/CmpBad/CmpBadPosix.cpp '#include <termios.h>'
check NetinetInSecurity 1 'security/CmpBad/CmpBad.cpp:1: operating-system header outside os/: netinet/in.h' \
  security/CmpBad/CmpBad.cpp '#include <netinet/in.h>'
check MutexInComm 1 '^comm/CmpBad/CmpBad.cpp:3: kit code uses a standard lock .*: std::mutex m;$' \
  comm/CmpBad/CmpBad.cpp $'#include <mutex>\n// a comment\nstd::mutex m;'
check GuardAfterCodeInPlccom 1 'plccom/Bad/Bad.cpp:1: kit code uses a standard lock' \
  plccom/Bad/Bad.cpp 'void f() { std::lock_guard<rts::Fake> g(x); } // std::mutex in the comment too'
check ConditionVariableInRuntime 1 'runtime/CmpBad/CmpBad.h:1: kit code uses a standard lock' \
  runtime/CmpBad/CmpBad.h 'std::condition_variable_any cv;'
check SharedMutexInSecurity 1 'security/CmpBad/CmpBad.cpp:1: kit code uses a standard lock' \
  security/CmpBad/CmpBad.cpp 'std::shared_mutex m; std::shared_lock<std::shared_mutex> l(m);'
check ToolsMayUseThem 0 '^layering: ok$' tools/Peer/Peer.cpp $'#include <sys/socket.h>\nstd::mutex m;'

echo "$((cases - failures)) passed, $failures failed"
[ $failures = 0 ]
