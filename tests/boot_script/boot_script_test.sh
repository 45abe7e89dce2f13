#!/usr/bin/env bash
# Runs scripts/boot.sh as its user would and checks what it prints and what
# it leaves behind; every check that fails is reported.
#
# usage: boot_script_test.sh CASE SOURCE_DIR SUITE_TREE WORK_DIR PROBE_ELF SILENT_ELF RESET_ELF
#
# CASE is one of:
#   help            -h and --help print the usage comment and nothing of the
#                   code;
#   road_refused    a first word that begins with - and names no road is
#                   refused with one line, before a tree is configured;
#   road_words      each road is taken with and without its leading --;
#   suite_tree      the suite's own tree (Ninja, tests on) is built as it
#                   is, not configured again: the probe kernel passes,
#                   a long command line comes back whole, the page dump is
#                   cut, the serial log is kept under a name with a comma,
#                   QEMU takes the extra arguments;
#   fresh_tree      a new tree is configured as before (Ninja,
#                   RelWithDebInfo, no tests) and boots the probe kernel;
#   silent_kernel   the README's tree around one's own kernel, one that
#                   prints and halts: it ends at the time limit with a
#                   verdict, the serial log kept and its long line whole;
#   makefiles_tree  a tree of CMake's default generator around a copy of the
#                   probe kernel boots it; switched to a kernel the image
#                   builder refuses, boot.sh shows why;
#   qemu_fails      QEMU stops before the machine runs (an option it does
#                   not know, a serial log it cannot open): QEMU's message
#                   and a verdict, never a log an earlier boot left;
#   build_dir_paths the direct roads from a tree whose path holds a comma
#                   (escaped for QEMU; the loader's page dump is cut) or a
#                   space (refused before building);
#   reset_kernel    a kernel that triple-faults: QEMU ends at once, and the
#                   verdict says the machine reset;
#   clang_tree      a new tree of clang's (CLANG_CC, CLANG_CXX) boots every
#                   road but uefi32, whose IA-32 loader only GCC trees
#                   build: that road stops before QEMU with one line that
#                   says so.
set -euo pipefail
case_name=$1 root=$2 suite=$3 work=$4 probe_elf=$5 silent_elf=$6 reset_elf=$7
boot=$root/scripts/boot.sh
# Short, but far above the second a TCG boot of the small kernel takes.
silent_limit=10
# The width boot.sh cuts the hexadecimal dumps to.
dump_width=160
# What boot.sh answers a first word that names no road.
roads='bios, direct32, direct64, uefi, uefi32'

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_line() { # text, what: a whole line of the output
  grep -qxF -- "$1" "$work/out.txt" || fail "$2: no line '$1'"
}
expect_status() { # status, what
  [ "$status" -eq "$1" ] || fail "$2: boot.sh exited with $status, not $1"
}
expect_absent() { # text, what: in neither output
  ! grep -qF -- "$1" "$work/out.txt" "$work/err.txt" || fail "$2: '$1' printed"
}
# Runs boot.sh with the given environment words; its output in out.txt and
# err.txt, its exit status in status.
run_boot() { # env words..., -- boot.sh arguments...
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  status=0
  env "${env[@]}" "$boot" "$@" >"$work/out.txt" 2>"$work/err.txt" || status=$?
  cat "$work/out.txt" "$work/err.txt"
}
expect_cut() { # key, what: the dump's line, cut to dump_width
  local dump
  dump=$(grep "^$1=" "$work/out.txt") || { fail "$2: no $1 dump"; return; }
  [ ${#dump} -eq $dump_width ] || fail "$2: $1 dump of ${#dump} characters, not cut to $dump_width"
}
cache_entry() { # tree, name: the value of a cache entry
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}
# The options a user chose for a tree: boot.sh must leave them as they are.
tree_options() { # tree
  grep -E '^(CMAKE_GENERATOR|CMAKE_BUILD_TYPE|BUILD_TESTING|BOOT_KERNEL_ELF):' "$1/CMakeCache.txt"
}

rm -rf "$work"
mkdir -p "$work"
case $case_name in
  help)
    for flag in -h --help; do
      "$boot" $flag >"$work/out.txt"
      cat "$work/out.txt"
      grep -vq '^#' "$work/out.txt" && fail "$flag prints lines that are not the usage comment: $(grep -v '^#' "$work/out.txt")"
      for word in 'usage: scripts/boot.sh' BUILD_DIR QEMU_CPU QEMU_MEMORY QEMU_TIMEOUT QEMU_ARGS SERIAL_LOG 0xF4; do
        grep -qF -- "$word" "$work/out.txt" || fail "$flag does not mention $word"
      done
    done
    ;;

  road_refused)
    # name|first word. Refused before a tree is configured: nothing is
    # built or booted.
    tree=$work/tree
    while IFS='|' read -r name word; do
      run_boot BUILD_DIR="$tree" -- "$word" earlyprintk=serial,ttyS0,115200
      expect_status 2 "$name"
      [ ! -s "$work/out.txt" ] || fail "$name: boot.sh went on: $(head -c 300 "$work/out.txt")"
      [ "$(cat "$work/err.txt")" = "boot.sh: '$word' names no road; the roads are $roads, each with or without a leading --" ] ||
        fail "$name: not the one line that lists the roads"
      [ ! -e "$tree" ] || fail "$name: the tree was configured before the refusal"
    done <<'EOF'
unknown_option|-x
one_dash|-uefi
a_road_and_more|--uefi64
dashes_alone|--
EOF
    ;;

  road_words)
    # first word|road. QEMU stops at once on an option it does not know, and
    # its verdict names the road taken.
    while IFS='|' read -r word road; do
      run_boot BUILD_DIR="$suite" QEMU_ARGS=-no-such-option -- "$word"
      expect_status 1 "$word"
      grep -q "^boot.result=fail ($road): QEMU ended with status 1," "$work/out.txt" ||
        fail "$word: not taken as the $road road"
    done <<'EOF'
bios|bios
--bios|bios
direct32|direct32
--direct32|direct32
direct64|direct64
--direct64|direct64
uefi|uefi
--uefi|uefi
uefi32|uefi32
--uefi32|uefi32
EOF
    ;;

  suite_tree)
    before=$(tree_options "$suite")
    long=boot_script.long=$(printf 'x%.0s' $(seq 200))
    cmdline="earlyprintk=serial,ttyS0,115200 $long"
    # QEMU's -serial file: takes the path as it stands, commas and all.
    log=$work/serial,log
    run_boot BUILD_DIR="$suite" QEMU_ARGS="-D $work/qemu.log -d cpu_reset" SERIAL_LOG="$log" -- bios "$cmdline"
    after=$(tree_options "$suite")
    [ "$before" = "$after" ] || fail "the suite tree's options changed from
$before
to
$after"
    expect_status 0 "the probe kernel"
    expect_line "boot.result=pass (bios)" "verdict"
    expect_line "boot.kernel=$probe_elf" "kernel ELF"
    expect_line "page.cmdline=$cmdline" "long command line"
    expect_cut page.bytes "the probe's page"
    expect_line "boot.serial_log=$log" "where the log is kept"
    grep -qxF "page.cmdline=$cmdline" "$log" 2>/dev/null || fail "serial log $log lacks the kernel's lines"
    grep -q '^CPU Reset' "$work/qemu.log" 2>/dev/null || fail "QEMU_ARGS did not reach QEMU (no -d cpu_reset log)"
    ;;

  fresh_tree)
    tree=$work/tree
    run_boot BUILD_DIR="$tree" -- bios
    expect_status 0 "the probe kernel"
    expect_line "boot.result=pass (bios)" "verdict"
    expect_line "boot.kernel=$tree/probe_kernel/probe_kernel.elf" "kernel ELF"
    for entry in CMAKE_GENERATOR=Ninja CMAKE_BUILD_TYPE=RelWithDebInfo BUILD_TESTING=OFF BOOT_KERNEL_ELF=; do
      value=$(cache_entry "$tree" "${entry%%=*}")
      [ "$value" = "${entry#*=}" ] || fail "new tree has ${entry%%=*}=$value, not ${entry#*=}"
    done
    ;;

  silent_kernel)
    tree=$work/tree log=$work/kept/serial.log
    cmake -S "$root" -B "$tree" -G Ninja -DBUILD_TESTING=OFF -DBOOT_KERNEL_ELF="$silent_elf" >/dev/null
    before=$(tree_options "$tree")
    mkdir -p "$(dirname "$log")"
    run_boot BUILD_DIR="$tree" QEMU_TIMEOUT=$silent_limit SERIAL_LOG="$log" -- bios
    [ "$before" = "$(tree_options "$tree")" ] || fail "the tree's options changed to $(tree_options "$tree")"
    expect_status 1 "a kernel without a verdict"
    grep -qx "boot.result=fail (bios): no verdict within $silent_limit s.*" "$work/out.txt" ||
      fail "no 'no verdict within $silent_limit s' verdict"
    expect_line "boot.kernel=$silent_elf" "kernel ELF"
    expect_line "boot.serial_log=$log" "where the log is kept"
    long=silent.long_line=$(printf '0123456789%.0s' $(seq 30))
    expect_line "$long" "the kernel's long line"
    if [ -f "$log" ]; then
      grep -qxF "silent.halting=1" "$log" || fail "serial log $log lacks the kernel's last line"
      grep -qxF "$long" "$log" || fail "serial log $log lacks the kernel's long line"
    else
      fail "serial log $log not kept"
    fi
    ;;

  makefiles_tree)
    tree=$work/tree
    cp "$probe_elf" "$work/probe_copy.elf"
    cmake -S "$root" -B "$tree" -G "Unix Makefiles" -DBUILD_TESTING=OFF -DBOOT_KERNEL_ELF="$work/probe_copy.elf" >/dev/null
    run_boot BUILD_DIR="$tree" -- bios
    [ "$(cache_entry "$tree" CMAKE_GENERATOR)" = "Unix Makefiles" ] || fail "the tree's generator changed"
    expect_status 0 "the probe kernel's copy"
    # The probe's pass shows that the image carries the copy.
    expect_line "boot.result=pass (bios)" "verdict on the probe kernel's copy"
    expect_line "boot.kernel=$work/probe_copy.elf" "kernel ELF"

    { cat "$silent_elf"; printf 'x'; } >"$work/trailing_byte.elf"
    cmake "$tree" -DBOOT_KERNEL_ELF="$work/trailing_byte.elf" >/dev/null
    run_boot BUILD_DIR="$tree" -- bios
    [ "$status" -ne 0 ] || fail "boot.sh booted a kernel the image builder refuses"
    grep -q "1 bytes behind its last table" "$work/err.txt" || fail "boot.sh does not say why the build failed"
    ;;

  qemu_fails)
    # name|QEMU_ARGS|SERIAL_LOG|QEMU's own message. A log whose folder
    # exists holds an earlier boot's line first.
    stale=stale.line=from_an_earlier_boot
    while IFS='|' read -r name args log message; do
      [ -z "$log" ] || [ ! -d "$(dirname "$log")" ] || echo "$stale" >"$log"
      run_boot BUILD_DIR="$suite" QEMU_ARGS="$args" SERIAL_LOG="$log" -- bios
      expect_status 1 "$name"
      grep -qF -- "$message" "$work/err.txt" || fail "$name: QEMU's message '$message' not shown"
      grep -qx 'boot.result=fail (bios): QEMU ended with status 1, no verdict: .*' "$work/out.txt" ||
        fail "$name: no verdict that QEMU ended with status 1"
      expect_absent "$stale" "$name: the earlier boot's log"
      [ ! -s "$log" ] || fail "$name: $log not emptied: $(cat "$log")"
    done <<EOF
bad_option|-no-such-option||-no-such-option: invalid option
log_in_missing_folder||$work/missing/serial.log|Could not open '$work/missing/serial.log'
stale_log|-no-such-option|$work/stale.log|-no-such-option: invalid option
EOF
    ;;

  build_dir_paths)
    # The suite's tree under a name with a comma; a new tree under one with
    # a space, which must not be configured.
    ln -s "$suite" "$work/suite,tree"
    # name|BUILD_DIR|road|status|verdict
    while IFS='|' read -r name tree road expected verdict; do
      run_boot BUILD_DIR="$tree" -- "$road"
      expect_status "$expected" "$name"
      expect_line "$verdict" "$name"
      [ "$expected" -ne 0 ] || expect_cut loader.page_bytes "$name: the loader's page"
    done <<EOF
comma_direct32|$work/suite,tree|direct32|0|boot.result=pass (direct32)
comma_direct64|$work/suite,tree|direct64|0|boot.result=pass (direct64)
space_direct32|$work/new tree|direct32|1|boot.result=fail (direct32): BUILD_DIR '$work/new tree' holds a space, which QEMU's module list cannot carry
space_direct64|$work/new tree|direct64|1|boot.result=fail (direct64): BUILD_DIR '$work/new tree' holds a space, which QEMU's module list cannot carry
EOF
    [ ! -e "$work/new tree" ] || fail "the tree with a space was configured before the refusal"
    ;;

  reset_kernel)
    tree=$work/tree
    cmake -S "$root" -B "$tree" -G Ninja -DBUILD_TESTING=OFF -DBOOT_KERNEL_ELF="$reset_elf" >/dev/null
    for road in bios direct64; do
      run_boot BUILD_DIR="$tree" QEMU_TIMEOUT=$silent_limit -- $road
      expect_status 1 "$road: a kernel that triple-faults"
      expect_line "boot.result=fail ($road): the machine reset before a verdict (a triple fault, or the kernel reset it)" \
        "$road: verdict"
      expect_line "reset.faulting=1" "$road: the kernel's line before the fault"
    done
    ;;

  clang_tree)
    tree=$work/tree
    CC=$CLANG_CC CXX=$CLANG_CXX cmake -S "$root" -B "$tree" -G Ninja -DBUILD_TESTING=OFF >/dev/null
    # road|status|verdict
    while IFS='|' read -r road expected verdict; do
      run_boot BUILD_DIR="$tree" -- "$road"
      expect_status "$expected" "$road"
      expect_line "$verdict" "$road"
      [ "$(grep -c '^boot\.result=' "$work/out.txt")" -eq 1 ] || fail "$road: not one verdict"
    done <<'EOF'
bios|0|boot.result=pass (bios)
direct32|0|boot.result=pass (direct32)
direct64|0|boot.result=pass (direct64)
uefi|0|boot.result=pass (uefi)
uefi32|1|boot.result=fail (uefi32): this tree has no IA-32 EFI loader: it is built in GCC trees only
EOF
    # The refusal comes before QEMU starts, and the build tool has nothing
    # to say.
    expect_absent boot.seconds= "uefi32: a boot"
    [ ! -s "$work/err.txt" ] || fail "uefi32: more than the verdict: $(head -c 300 "$work/err.txt")"
    ;;

  *) fail "unknown case $case_name" ;;
esac
[ "$failures" -eq 0 ] || exit 1
echo "PASS: $case_name"
