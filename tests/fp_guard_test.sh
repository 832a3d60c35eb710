#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A build whose floating point would change the noise stops, with a message
# that says why, whichever compiler and flags it uses; the usual builds go
# through. Each row of the first table compiles the synthesis alone.
#
#   fp_guard_test.sh SOURCE_DIR SCRATCH_DIR
set -uo pipefail
source_dir=$1
scratch=$2
source "$(dirname "$0")/support/checks.sh"

fast_math="Fast-math changes the noise"
excess="Excess precision makes the noise inexact"

# compiler | flags | what it must say, or "" where it must build
rows=(
  "g++||"
  "g++|-ffast-math|$fast_math"
  "g++|-Ofast|$fast_math"
  "g++|-funsafe-math-optimizations|$fast_math"
  "g++|-fassociative-math -fno-signed-zeros -fno-trapping-math|$fast_math"
  "g++|-freciprocal-math|$fast_math"
  "clang++||"
  "clang++|-ffast-math|$fast_math"
  "clang++|-Ofast|$fast_math"
  "i686-linux-gnu-g++||$excess"
  "i686-linux-gnu-g++|-msse2|$excess"
  "i686-linux-gnu-g++|-msse2 -mfpmath=sse|"
  "clang++|--target=i686-linux-gnu -mno-sse2 -msse|$excess"
  "clang++|--target=i686-linux-gnu -msse2|"
)
# A compiler that is not installed, or cannot build C++ here (clang without
# the standard library of the GCC it picks), skips its rows, and says so.
skipped=()
usable() {
  local compiler=$1
  shift
  command -v "$compiler" >/dev/null &&
    echo '#include <cstdint>' | "$compiler" -std=c++17 "$@" -fsyntax-only -x c++ - 2>/dev/null
}
for row in "${rows[@]}"; do
  IFS='|' read -r compiler flags expected <<<"$row"
  target=$(grep -o -- '--target=[^ ]*' <<<"$flags" || true)
  # shellcheck disable=SC2086 # the target is one word or none
  if ! usable "$compiler" $target; then
    skipped+=("$compiler $flags")
    continue
  fi
  # shellcheck disable=SC2086 # the flags are words
  said=$("$compiler" -std=c++17 $flags -fsyntax-only -I "$source_dir/src/common" \
    -I "$source_dir/src/noise" "$source_dir/src/noise/synthesis.cpp" 2>&1)
  status=$?
  if [ -z "$expected" ]; then
    [ $status -eq 0 ] || fail "$compiler $flags: refused: $said"
  elif [ $status -eq 0 ]; then
    fail "$compiler $flags: builds, but must stop with \"$expected\""
  elif ! grep -qF "$expected" <<<"$said"; then
    fail "$compiler $flags: stops without saying \"$expected\": $said"
  fi
done

# Fusing a multiply and an add: clang's -ffp-contract=fast (and, from clang
# 18 on, -funsafe-math-optimizations, which implies it) fuses whatever the
# source says, so the noise core turns it off itself, after CXXFLAGS; fusing
# turned on again after that, by a compiler wrapper, stops the build on the
# instructions it made. GCC heeds the source. Link-time optimisation leaves
# no instructions to look at yet, which must not stop the build. Each row
# builds the noise core without the project's floating-point flags.
fused="fused multiply-add(s)"
haswell="-march=haswell"  # fused multiply-add on x86-64
late="$scratch-late-flags"
# toolchain ("" for here) | compiler | CXXFLAGS | flags the wrapper adds last | what it must say
builds=(
  "|clang++|-ffp-contract=fast $haswell||"
  "|clang++|-funsafe-math-optimizations -ffp-contract=fast $haswell||"
  "aarch64-clang||-ffp-contract=fast||"
  "|clang++|$haswell|-ffp-contract=fast|$fused"
  "aarch64-clang|||-ffp-contract=fast|$fused"
  "|g++|$haswell|-ffp-contract=fast|"
  "aarch64|||-ffp-contract=fast|"
  "|g++|-flto||"
  "|clang++|-flto||"
)
for row in "${builds[@]}"; do
  IFS='|' read -r toolchain compiler flags added expected <<<"$row"
  # The compiler the row builds with: its own, its toolchain's, or CMake's.
  builder=${compiler:-c++}
  target=()
  if [ -n "$toolchain" ]; then
    file=$source_dir/tests/cross/$toolchain.cmake
    builder=$(sed -n 's/^set(CMAKE_CXX_COMPILER \([^)]*\))$/\1/p' "$file")
    mapfile -t target < <(sed -n 's/^set(CMAKE_CXX_COMPILER_TARGET \([^)]*\))$/--target=\1/p' "$file")
  fi
  if ! usable "$builder" "${target[@]}"; then
    skipped+=("${toolchain:-$compiler} with CXXFLAGS \"$flags\"")
    continue
  fi
  options=(-DVELMORA_FP_FLAGS=OFF "-DCMAKE_CXX_FLAGS=$flags")
  [ -z "$toolchain" ] || options+=(--toolchain "$source_dir/tests/cross/$toolchain.cmake")
  [ -z "$compiler" ] || options+=("-DCMAKE_CXX_COMPILER=$compiler")
  if [ -n "$added" ]; then
    printf '#!/bin/sh\nexec "$@" %s\n' "$added" >"$late"
    chmod +x "$late"
    options+=("-DCMAKE_CXX_COMPILER_LAUNCHER=$late")
  fi
  what="${toolchain:-$compiler} with CXXFLAGS \"$flags\"${added:+, then $added}"
  rm -rf "$scratch"
  if ! said=$(cmake -S "$source_dir/tests/cross" -B "$scratch" "${options[@]}" 2>&1); then
    fail "$what: does not configure: $said"
    continue
  fi
  said=$(cmake --build "$scratch" --target velmora_noise_core 2>&1)
  status=$?
  if [ -z "$expected" ]; then
    [ $status -eq 0 ] || fail "$what: refused: $said"
  elif [ $status -eq 0 ]; then
    fail "$what: builds, but must stop with \"$expected\""
  elif ! grep -qF "$expected" <<<"$(tr -s ' \n' ' ' <<<"$said")"; then
    fail "$what: stops without saying \"$expected\": $said"
  fi
done
rm -f "$late"

# -Ofast cannot be undone on the link line, where it adds crtfastmath.o:
# configuring with it stops, wherever it is given.
for variable in CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS; do
  rm -rf "$scratch"
  if said=$(cmake -S "$source_dir/tests/cross" -B "$scratch" "-D$variable=-O2 -Ofast" 2>&1); then
    fail "configured with $variable=-Ofast"
  elif ! grep -qF "$variable has -Ofast, which links crtfastmath.o" <<<"$said"; then
    fail "$variable=-Ofast: stops without naming it: $said"
  fi
done
rm -rf "$scratch"
if [ $failed -eq 0 ] && [ ${#skipped[@]} -gt 0 ]; then
  echo "skipped: no usable compiler for: $(printf '%s; ' "${skipped[@]}")" \
    "(scripts/setup test installs clang and g++-i686-linux-gnu)"
  exit 77
fi
exit $failed
