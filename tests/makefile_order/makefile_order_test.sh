#!/usr/bin/env bash
# Runs the build-order check (scripts/check-makefile-order.py) on the
# fixture tree, configured afresh with CMake's Makefiles generator in a
# temporary folder: inside a build tree, its build.make files would be read
# by a check of that tree.
#
# usage: makefile_order_test.sh CASE CHECK FIXTURE CMAKE
#
# CASE is one of:
#   refused   the tree with its four faults: each is named, and the check
#             exits non-zero;
#   accepted  the same tree set right: the check passes it.
set -euo pipefail
case_name=$1 check=$2 fixture=$3 cmake=$4

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

case $case_name in
  refused) faults=ON ;;
  accepted) faults=OFF ;;
  *) echo "unknown case $case_name"; exit 1 ;;
esac
work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
"$cmake" -S "$fixture" -B "$work" -G "Unix Makefiles" -DFAULTS=$faults >/dev/null
status=0
"$check" "$work" >"$work/out.txt" 2>&1 || status=$?
cat "$work/out.txt"
if [ $case_name = refused ]; then
  [ "$status" -ne 0 ] || fail "the check passed a tree with faults"
  while read -r fault; do
    grep -qxF -- "$fault" "$work/out.txt" || fail "not refused: '$fault'"
  done <<'FAULTS'
user/CMakeFiles/user.dir: needs made.txt, made by maker/CMakeFiles/maker.dir, without depending on it
twice.txt: made by both CMakeFiles/first_twin.dir and CMakeFiles/second_twin.dir, neither ordered behind the other
CMakeFiles/own_name.dir: own_name needs itself
CMakeFiles/orphan_user.dir: needs never_made.txt, which no target makes
FAULTS
  grep -q "^4 build-order fault(s) in $work:" "$work/out.txt" || fail "not four faults"
else
  [ "$status" -eq 0 ] || fail "the check refused the tree set right (status $status)"
  grep -qx '[0-9]* targets, no build-order fault' "$work/out.txt" || fail "no verdict that the tree is right"
fi
[ "$failures" -eq 0 ] || exit 1
echo "PASS: $case_name"
