#!/usr/bin/env bash
# Builds and runs the whole test suite: everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency suites again under ThreadSanitizer, then a short
# smoke run of every fuzz harness. Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_SANITIZE=address,undefined -DOSTREL_WERROR=ON >/dev/null
ninja -C build/asan
ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer (concurrency suites) =="
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_SANITIZE=thread -DOSTREL_WERROR=ON -DOSTREL_ONLY_CONCURRENCY=ON >/dev/null
ninja -C build/tsan ostrel_concurrency_tests
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrency

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz harnesses (smoke run) =="
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOSTREL_TESTS=OFF -DOSTREL_FUZZ=ON >/dev/null
  ninja -C build/fuzz
  bash fuzz/smoke.sh build/fuzz
fi
echo "== all tests passed =="
