#!/bin/sh
# Runs one test program in a fresh working folder with its own TMPDIR, so
# tests never share tqc.ini, tqc_log.txt or quarnCdr.tmp and can run in
# parallel. The folder is kept when the test fails, for inspection.
work=$(mktemp -d "${TQC_TEST_ROOT:-/tmp}/tqc-test.XXXXXX") || exit 1
mkdir -p "$work/tmp"
cd "$work" || exit 1
export TMPDIR="$work/tmp"
"$@"
rc=$?
if [ "$rc" -eq 0 ]; then
    rm -rf "$work"
else
    echo "test folder kept: $work" >&2
fi
exit "$rc"
