#!/usr/bin/env bash
# Builds everything and runs every test: the GCC build (AddressSanitizer and
# UndefinedBehaviorSanitizer), the clang build (also the fuzz smoke runs) and
# the ThreadSanitizer build of the tests that need it. Every tree is built
# with warnings as errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test
jobs=$(nproc)
out=${TEST_BUILD_ROOT:-$root/build-test}

# The trees are the presets of CMakePresets.json (every test tool required:
# a missing one fails the configure step instead of leaving its tests out).
configure() { # preset
  local dir=$out/$1
  cmake -S "$root" --preset "$1" -B "$dir" >/dev/null
  ninja -C "$dir" -j "$jobs"
}

# A stage that runs no test fails (a lost label would otherwise pass).
run_tests() { # dir, ctest arguments...
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "$@"
}

# The build order a Makefiles tree (CMake's default generator) needs: each
# suite configuration and the image preset, configured for it afresh and
# checked without a build (scripts/check-makefile-order.py; seconds).
check_makefile_order() { # preset
  local dir=$out/makefiles/$1
  rm -rf "$dir"
  cmake -S "$root" --preset "$1" -G "Unix Makefiles" -B "$dir" >/dev/null
  "$root/scripts/check-makefile-order.py" "$dir"
}

# The image preset (no tests) leaves bootimage_large out: only the boot
# tests run it, and it costs a minute of xz.
check_image_preset() {
  local dir=$out/image commands
  cmake -S "$root" --preset image -B "$dir" >/dev/null
  commands=$(ninja -C "$dir" -t commands all)
  if grep -q bootimage_large <<<"$commands"; then
    echo "$dir: a build without tests makes bootimage_large" >&2
    return 1
  fi
}

for preset in tsan clang gcc image; do
  check_makefile_order "$preset"
done
check_image_preset

configure tsan
run_tests "$out/tsan" -L tsan

configure clang
run_tests "$out/clang" -LE tsan

configure gcc
run_tests "$out/gcc" -LE tsan
