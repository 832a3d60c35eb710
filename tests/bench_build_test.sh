#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmarks build where GoogleTest is not installed: they share the
# tests' servers and sound worlds, but none of GoogleTest. Configuring says
# which of the tests and the benchmarks it builds.
#
#   bench_build_test.sh SOURCE_DIR SCRATCH
set -uo pipefail
source_dir=$1
scratch=$2
source "$(dirname "$0")/support/checks.sh"

# GoogleTest's headers, where they are installed, are hidden behind ones
# that stop the build.
rm -rf "$scratch"
mkdir -p "$scratch/hidden/gtest"
echo '#error "GoogleTest is not installed"' >"$scratch/hidden/gtest/gtest.h"
said=$(cmake -S "$source_dir" -B "$scratch/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  "-DCMAKE_CXX_FLAGS=-isystem $scratch/hidden" 2>&1) || {
  echo "FAIL: does not configure without GoogleTest: $said" >&2
  exit 1
}
if ! grep -q '^benchmark_DIR:PATH=/' "$scratch/build/CMakeCache.txt"; then
  echo "skipped: no Google Benchmark here (scripts/setup bench installs it)"
  rm -rf "$scratch"
  exit 77
fi
enabled=$(sed -n '/features have been enabled/,/features have been disabled/p' <<<"$said")
disabled=$(sed -n '/features have been disabled/,$p' <<<"$said")
grep -q '^ \* Benchmarks' <<<"$enabled" || fail "the benchmarks are not listed as built: $said"
grep -q '^ \* Tests' <<<"$disabled" || fail "the tests are not listed as left out: $said"

said=$(cmake --build "$scratch/build" -j "$(nproc)" --target noise_bench playback_bench 2>&1) ||
  fail "the benchmarks do not build without GoogleTest: $(tail -20 <<<"$said")"
if grep -l gtest "$scratch"/build/bench/CMakeFiles/*/link.txt >/dev/null 2>&1; then
  fail "a benchmark links GoogleTest"
fi
rm -rf "$scratch"
exit $failed
