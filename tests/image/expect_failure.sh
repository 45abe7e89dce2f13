#!/usr/bin/env bash
# expect_failure.sh PATTERN COMMAND...: passes when COMMAND exits non-zero
# and its error output matches PATTERN.
pattern=$1; shift
err=$("$@" 2>&1 >/dev/null) && { echo "expected failure, got success: $*"; exit 1; }
grep -qE -- "$pattern" <<<"$err" || { echo "message does not match '$pattern': $err"; exit 1; }
