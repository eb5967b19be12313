#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sets up a fresh Debian 12 machine, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test through CTest, then the tests of the threaded
# parts under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh test
build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOBRA_SANITIZE=ON
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure "$@"
# The threads of the write helper and of the pass under ThreadSanitizer, in a tree that builds
# only their tests (and the installer, which is the helper).
tsan=build/tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOBRA_SANITIZE_THREAD=ON
cmake --build "$tsan" --target tst_writestream tst_imagepass
ctest --test-dir "$tsan" --output-on-failure -R '^(tst_writestream|tst_imagepass)$'
# Each fuzz target for a bounded time (a few minutes in all), after the ordinary tests.
scripts/fuzz.sh
