#!/usr/bin/env bash
# The test command: installs dependencies, builds with warnings as errors,
# and runs the whole suite inside a private D-Bus session with a throwaway,
# unlocked keyring and a throwaway HOME. Then the same suite again in a
# build with address and undefined-behaviour sanitizers.
#   scripts/test.sh            everything
#   TQC_SKIP_SANITIZE=1 ...    only the normal build
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/scripts/setup.sh" "$root/build" -DTQC_WERROR=ON
"$root/scripts/run-suite.sh" "$root/build"
# The .deb made from that build, unpacked into a scratch root and started.
"$root/scripts/check-package.sh" "$root/build"

if [ -z "${TQC_SKIP_SANITIZE:-}" ]; then
    "$root/scripts/setup.sh" "$root/build-asan" -DTQC_WERROR=ON -DTQC_SANITIZE=ON -DTQC_BUILD_BENCH=OFF \
        -DCMAKE_BUILD_TYPE=Debug
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    LSAN_OPTIONS=suppressions="$root/tests/support/lsan.supp":print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$root/scripts/run-suite.sh" "$root/build-asan"
fi
