#!/usr/bin/env bash
# Installs what is missing, builds on all cores and runs every test.
#   scripts/test.sh            normal build in build/
#   scripts/test.sh address    AddressSanitizer + UndefinedBehaviorSanitizer in build-address/
#   scripts/test.sh thread     ThreadSanitizer in build-thread/ (concurrency tests)
#   scripts/test.sh clang      normal build with clang in build-clang/
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize="${1:-}"
scripts/install-deps.sh

build="build${sanitize:+-$sanitize}"
if [ "$sanitize" = clang ]; then
    sanitize=""
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja
else
    cmake -S . -B "$build" -G Ninja -DVELVANE_SANITIZE="$sanitize"
fi
cmake --build "$build" --parallel "$(nproc)"

ctest_args=(--test-dir "$build" --output-on-failure --parallel "$(nproc)")
if [ "$sanitize" = thread ]; then
    # ThreadSanitizer runs the tests of the concurrency runtime.
    ctest_args+=(-L concurrency)
fi
ctest "${ctest_args[@]}"
