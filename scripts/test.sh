#!/usr/bin/env bash
# The whole test suite: unit and end-to-end tests in the default build, the Debian package and its
# checks, then the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc)"

scripts/build.sh default
ctest --preset default -j "$jobs"
scripts/package.sh

scripts/build.sh asan
ctest --preset asan -j "$jobs"
