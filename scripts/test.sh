#!/usr/bin/env bash
# Builds everything and runs every test: the GCC build (AddressSanitizer and
# UndefinedBehaviorSanitizer), the clang build (also the fuzz smoke runs) and
# the ThreadSanitizer build of the tests that need it. Every tree is built
# with warnings as errors; the GCC one builds as the default configuration
# does (RelWithDebInfo), whose optimisation finds warnings a Debug build
# does not.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test
jobs=$(nproc)
out=${TEST_BUILD_ROOT:-$root/build-test}

# The trees are the presets of CMakePresets.json (every test tool required:
# a missing one fails the configure step instead of leaving its tests out).
# -Werror reaches the targets; the build log is checked too, for the
# assembler, whose warnings -Werror does not stop, and for the commands
# outside targets (the loaders, the 16-bit setup code).
configure() { # preset
  local dir=$out/$1
  cmake -S "$root" --preset "$1" -B "$dir" >/dev/null
  ninja -C "$dir" -j "$jobs" | tee "$dir/build.log"
  if grep -E '(^|[^[:alnum:]_])[Ww]arning: ' "$dir/build.log" >&2; then
    echo "$dir: the build printed the warnings above" >&2
    return 1
  fi
}

# Each stage's tests get a temporary folder of their own, fresh and empty:
# TMPDIR for the tests' scripts and the tools they run, TEST_TMPDIR for
# GoogleTest. Whatever a passing run leaves there is a test that did not
# clean up after itself, and fails the stage.
scratch_root=$(mktemp -d)
trap 'rm -rf "$scratch_root"' EXIT

# A stage that runs no test fails (a lost label would otherwise pass).
run_tests() { # dir, ctest arguments...
  local dir=$1; shift
  local scratch=$scratch_root/$(basename "$dir") left
  mkdir "$scratch"
  TMPDIR=$scratch TEST_TMPDIR=$scratch \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "$@"
  left=$(cd "$scratch" && find . -mindepth 1 -maxdepth 1 -printf '%P\0' | sort -z |
         xargs -0r du -s --apparent-size --block-size=1 --)
  if [ -n "$left" ]; then
    echo "$dir: the tests left these entries (bytes, name) in their temporary folder:" >&2
    echo "$left" >&2
    return 1
  fi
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

# The commands of a tree's default target, all: Ninja's own list, or, in a
# Makefiles tree, the recipes of every target that all reaches in Makefile2.
default_commands() { # dir
  local dir=$1
  if [ -f "$dir/build.ninja" ]; then
    ninja -C "$dir" -t commands all
    return
  fi
  awk 'NF == 2 && $1 ~ /:$/ && $2 ~ /\/all$/ { sub(/:$/, "", $1); deps[$1] = deps[$1] " " $2 }
       END {
         todo[1] = "all"; n = 1
         while (n > 0) {
           split(deps[todo[n--]], reached, " ")
           for (i in reached) if (!(reached[i] in seen)) { seen[reached[i]] = 1; todo[++n] = reached[i] }
         }
         for (node in seen) if (node ~ /\.dir\/all$/) print substr(node, 1, length(node) - 4)
       }' "$dir/CMakeFiles/Makefile2" |
    while read -r target; do grep $'^\t' "$dir/$target/build.make"; done
}

# A file a tree's cache names (its INTERNAL entry).
cached_file() { # dir, entry
  local file
  file=$(sed -n "s/^$2:INTERNAL=//p" "$1/CMakeCache.txt")
  if [ -z "$file" ]; then
    echo "$1: no $2 in CMakeCache.txt" >&2
    return 1
  fi
  echo "$file"
}

# A build without tests (the image preset, on either generator) makes
# nothing of the kernel of real size: only the boot tests run it, and its
# link and packing cost a minute. Its ELF and payload are named as the tree
# records them; bootimage's own show that the list of commands is whole.
check_image_preset() { # dir
  local dir=$1 commands entry file
  commands=$(default_commands "$dir")
  for entry in PROBE_KERNEL_ELF IMAGE_PAYLOAD; do
    file=$(cached_file "$dir" "$entry") || return 1
    if ! grep -qF -- "$file" <<<"$commands"; then
      echo "$dir: no command of the default build names $file" >&2
      return 1
    fi
  done
  for entry in PROBE_KERNEL_LARGE_ELF IMAGE_LARGE_PAYLOAD; do
    file=$(cached_file "$dir" "$entry") || return 1
    if grep -qF -- "$file" <<<"$commands"; then
      echo "$dir: a build without tests makes the kernel of real size ($file)" >&2
      return 1
    fi
  done
}

for preset in tsan clang gcc image; do
  check_makefile_order "$preset"
done
cmake -S "$root" --preset image -B "$out/image" >/dev/null
check_image_preset "$out/image"
check_image_preset "$out/makefiles/image"

configure tsan
run_tests "$out/tsan" -L tsan

configure clang
run_tests "$out/clang" -LE tsan

configure gcc
run_tests "$out/gcc" -LE tsan
