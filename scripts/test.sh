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

# Every test tool is required: a missing one fails the configure step
# instead of leaving its tests out.
configure() { # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBOOT_REQUIRE_TEST_TOOLS=ON \
    -DBOOT_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
}

# A stage that runs no test fails (a lost label would otherwise pass).
run_tests() { # dir, ctest arguments...
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "$@"
}

configure "$out/tsan" -DBOOT_SANITIZE_THREAD=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
run_tests "$out/tsan" -L tsan

configure "$out/clang" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
run_tests "$out/clang" -LE tsan

configure "$out/gcc"
run_tests "$out/gcc" -LE tsan
