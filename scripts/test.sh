#!/usr/bin/env bash
# The whole test suite: unit and end-to-end tests in the default build; the unit and platform
# tests under ThreadSanitizer; each fuzz target for a bounded time (FUZZ_SECONDS, default 45);
# then every test again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc)"

scripts/build.sh default
ctest --preset default -j "$jobs"

scripts/build.sh tsan
ctest --preset tsan -j "$jobs"

scripts/build.sh fuzz
ctest --preset fuzz -j "$jobs"

scripts/build.sh asan
ctest --preset asan -j "$jobs"
