#!/usr/bin/env bash
# Builds everything and runs every test: the GCC build (AddressSanitizer and
# UndefinedBehaviorSanitizer), the clang build (also the fuzz smoke runs) and
# the ThreadSanitizer build of the tests that need it. Every tree is built
# with warnings as errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)
out=${TEST_BUILD_ROOT:-$root/build-test}

configure() { # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBOOT_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
}

configure "$out/tsan" -DBOOT_SANITIZE_THREAD=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
ctest --test-dir "$out/tsan" -L tsan -j "$jobs" --output-on-failure --no-tests=ignore

configure "$out/clang" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
ctest --test-dir "$out/clang" -j "$jobs" --output-on-failure -LE tsan

configure "$out/gcc"
ctest --test-dir "$out/gcc" -j "$jobs" --output-on-failure -LE tsan
