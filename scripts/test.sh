#!/usr/bin/env bash
# The project's test command: installs what is missing (Debian 12), then builds
# and runs the whole suite twice (normal, and AddressSanitizer with
# UndefinedBehaviorSanitizer), and runs every fuzz target for a short while.
# Run as root or with sudo available. Build folders: build/normal, build/asan,
# build/fuzz. JOBS limits the parallel build and test jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
START=$(date +%s)
SUMMARY=()

stage() { echo; echo "==== $*"; }
note() { SUMMARY+=("$1"); echo "---- $1"; }

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# ---- 1. packages ------------------------------------------------------------
stage "packages"
PKGS=(cmake ninja-build g++ clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev
      libbenchmark-dev libssl-dev libexpat1-dev iproute2 util-linux openssl)
missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  as_root apt-get update -q
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -q "${missing[@]}"
fi
note "packages: ok"

# Runs a command inside a private network namespace when we are root, so no
# test can reach beyond this machine; otherwise runs it as it is.
isolated() {
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    unshare -n -- bash -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    "$@"
  fi
}

run_suite() { # name builddir cmake-args...
  local name=$1 dir=$2; shift 2
  stage "build $name"
  local t0=$(date +%s)
  cmake -S "$ROOT" -B "$dir" -G Ninja -DRTS_WERROR=ON "$@" >/dev/null
  # Called under ||, where errexit does not hold: a failed build must say so.
  if ! cmake --build "$dir" -j "$JOBS"; then
    note "build $name: FAILED"
    return 1
  fi
  note "build $name: ok ($(( $(date +%s) - t0 )) s)"
  stage "test $name"
  t0=$(date +%s)
  if isolated ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 300; then
    note "test $name: passed ($(( $(date +%s) - t0 )) s)"
  else
    note "test $name: FAILED"
    return 1
  fi
}

FAILED=0
# ---- layering: includes follow the subsystem order -------------------------
stage "layering"
if bash "$ROOT/scripts/check_layering.sh"; then
  note "layering: ok"
else
  note "layering: FAILED"; FAILED=1
fi

# ---- 2. normal build --------------------------------------------------------
run_suite normal build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo || FAILED=1

# ---- 3. sanitizer build -----------------------------------------------------
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
run_suite asan build/asan -DCMAKE_BUILD_TYPE=Debug -DRTS_SANITIZE=ON -DRTS_BENCH=OFF || FAILED=1

# ---- 4. fuzz targets ----------------------------------------------------------
stage "fuzz"
t0=$(date +%s)
CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRTS_FUZZ=ON -DRTS_TESTS=OFF -DRTS_BENCH=OFF -DRTS_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$JOBS"
mapfile -t TARGETS < <(find build/fuzz/fuzz -maxdepth 1 -type f -executable -name 'fuzz_*' | sort)
fuzz_one() { # target
  local t=$1 name short work
  name=$(basename "$t"); short=${name#fuzz_}
  work=$(mktemp -d)
  [ -d "$ROOT/fuzz/corpus/$short" ] && cp -r "$ROOT/fuzz/corpus/$short/." "$work/" 2>/dev/null || true
  if "$t" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       "$work" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz $short: ok"
  else
    echo "fuzz $short: FAILED (build/fuzz/$name.log)"; tail -n 40 "build/fuzz/$name.log"
    rm -rf "$work"; return 1
  fi
  rm -rf "$work"
}
export -f fuzz_one
export ROOT FUZZ_SECONDS
FUZZ_FAILED=0
if [ ${#TARGETS[@]} -gt 0 ]; then
  # Run several targets at once so the whole stage stays within a few minutes.
  printf '%s\n' "${TARGETS[@]}" | xargs -P "$(( JOBS > 8 ? 8 : JOBS ))" -I{} bash -c 'fuzz_one "$@"' _ {} \
    || FUZZ_FAILED=1
fi
if [ $FUZZ_FAILED = 0 ]; then
  note "fuzz: ${#TARGETS[@]} targets, ${FUZZ_SECONDS} s each: ok ($(( $(date +%s) - t0 )) s)"
else
  note "fuzz: FAILED"; FAILED=1
fi

# ---- summary ------------------------------------------------------------------
stage "summary ($(( $(date +%s) - START )) s)"
printf '%s\n' "${SUMMARY[@]}"
exit $FAILED
