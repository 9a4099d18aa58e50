#!/usr/bin/env bash
# The test command: installs dependencies, builds with warnings as errors,
# and runs the whole suite inside a private D-Bus session with a throwaway,
# unlocked keyring and a throwaway HOME. Then the same suite again in a
# build with address and undefined-behaviour sanitizers, and a clang build
# whose fuzz targets each run for about a minute from the committed corpora.
#   scripts/test.sh            everything
#   TQC_SKIP_SANITIZE=1 ...    only the normal build
#   TQC_SKIP_FUZZ=1 ...        no fuzz stage
#   TQC_FUZZ_SECONDS=60 ...    time per fuzz target
#   TQC_FUZZ_SEED=1 ...        libFuzzer's seed (the same inputs in the same order on every run, so a finding
#                              can be replayed; 0: a new seed each run, for longer hunts by hand)
#   TQC_SKIP_WINDOWS=1 ...     no Windows stage (cross build run under Wine)
#   TQC_SKIP_POWERCUT=1 ...    no power-cut explorer stage
#   TQC_SKIP_BOOT=1 ...        no stage of the system service under systemd (scripts/service-boot.sh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/scripts/setup.sh" "$root/build" -DTQC_WERROR=ON
"$root/scripts/run-suite.sh" "$root/build"
# The README's Install section as written, in a clean copy of the tree (its files, no build folders): the .deb,
# made from a release tree of its own (build-release/), checked with lintian, unpacked into a scratch root and
# started against the simulator of a test build that the check makes for itself.
clean=$(mktemp -d /tmp/tqc-clean.XXXXXX)
git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$clean" -xf -
(cd "$clean" && bash scripts/check-package.sh)
# That .deb as the README's "Running as a service" sets it up, in a Debian tree booted with systemd as PID 1
# (systemd-nspawn, loopback only): the unit, its sandboxing, the credential, the watchdog, the status query.
if [ -z "${TQC_SKIP_BOOT:-}" ]; then
    (cd "$clean" && bash scripts/service-boot.sh)
else
    echo "== service boot: skipped (TQC_SKIP_BOOT is set)"
fi
rm -rf "$clean"
# Power cuts at every point of the delivery path: what fits in five minutes (docs/powercut.md).
if [ -z "${TQC_SKIP_POWERCUT:-}" ]; then
    bash "$root/scripts/powercut.sh"
else
    echo "== powercut: skipped (TQC_SKIP_POWERCUT is set)"
fi

# The Windows program, cross-built and run under Wine against the simulator of that build.
if [ -z "${TQC_SKIP_WINDOWS:-}" ]; then
    bash "$root/scripts/test-windows.sh" "$root/build"
else
    echo "== windows: skipped (TQC_SKIP_WINDOWS is set)"
fi

if [ -z "${TQC_SKIP_SANITIZE:-}" ]; then
    # The "asan" preset of CMakePresets.json builds into build-asan/.
    "$root/scripts/setup.sh" --preset asan
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    LSAN_OPTIONS=suppressions="$root/tests/support/lsan.supp":print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$root/scripts/run-suite.sh" "$root/build-asan"
fi

if [ -z "${TQC_SKIP_FUZZ:-}" ]; then
    # Only the fuzz programs and the libraries they link are built (the "fuzz" preset, in build-fuzz/).
    (cd "$root" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz --parallel "$(nproc)")
    # The corpora grow while fuzzing: they are copied to a scratch folder so
    # that the repository is never written. The INI target writes a file per
    # input, so its temporary folder is in memory when the machine has one.
    fuzz_scratch=$(mktemp -d "$( [ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo /tmp )/tqc-fuzz.XXXXXX")
    trap 'rm -rf "$fuzz_scratch"' EXIT
    fuzz_failed=0
    for corpus in "$root"/tests/fuzz/corpus/*/; do
        name=$(basename "$corpus")
        mkdir -p "$fuzz_scratch/$name/corpus" "$fuzz_scratch/$name/tmp"
        cp "$corpus"* "$fuzz_scratch/$name/corpus/"
        echo "== fuzz_$name: ${TQC_FUZZ_SECONDS:-60} s"
        if TMPDIR="$fuzz_scratch/$name/tmp" \
            ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            "$root/build-fuzz/tests/fuzz/fuzz_$name" -max_total_time="${TQC_FUZZ_SECONDS:-60}" \
                -seed="${TQC_FUZZ_SEED:-1}" -timeout=10 \
                -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$fuzz_scratch/$name/" \
                "$fuzz_scratch/$name/corpus" >"$fuzz_scratch/$name/log" 2>&1; then
            grep -h "stat::number_of_executed_units" "$fuzz_scratch/$name/log" | sed "s/^/fuzz_$name /"
        else
            fuzz_failed=1
            tail -n 60 "$fuzz_scratch/$name/log"
            # The input that broke it, for a regression file in tests/fuzz/regressions/<name>/.
            for artifact in "$fuzz_scratch/$name"/crash-* "$fuzz_scratch/$name"/timeout-* \
                            "$fuzz_scratch/$name"/oom-* "$fuzz_scratch/$name"/leak-*; do
                [ -e "$artifact" ] || continue
                echo "fuzz_$name finding $(basename "$artifact") (base64):"
                base64 -w0 "$artifact"
                echo
            done
        fi
    done
    [ "$fuzz_failed" -eq 0 ] || { echo "== fuzzing found faults" >&2; exit 1; }
fi
