#!/usr/bin/env bash
# The whole test suite: unit and end-to-end tests in the default build, the Debian package and its
# checks; the tests on a real kernel, in VMs, alone (a build beside them slows them twofold); the
# unit and platform tests under ThreadSanitizer; each fuzz target for a bounded time
# (FUZZ_SECONDS, default 45); every test again under AddressSanitizer and UndefinedBehaviorSanitizer;
# last the soak test on the ASan/UBSan build (SOAK_SEED, SOAK_STORM_SECONDS, SOAK_CYCLE_SECONDS: see
# tests/soak/soak.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc)"

scripts/build.sh default
ctest --preset default -j "$jobs"
scripts/package.sh
ctest --preset kernel

scripts/build.sh tsan
ctest --preset tsan -j "$jobs"

scripts/build.sh fuzz
ctest --preset fuzz -j "$jobs"

scripts/build.sh asan
ctest --preset asan -j "$jobs"

ctest --preset soak
