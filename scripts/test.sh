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
# The benchmarks are built here too (not run), so that none of them stops compiling unseen.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_SANITIZE=address,undefined -DOSTREL_WERROR=ON -DOSTREL_BENCH=ON >/dev/null
ninja -C build/asan
# Every test runs once: a test that fails fails the run. Device tests hold on a loaded machine by
# their bounds, not by repeats.
ctest --test-dir build/asan --output-on-failure -j "$jobs"

# CTest starts a fresh process per test. Once more each program that needs no sound server, all its
# tests in one process, so that a test which leaves the process changed (a descriptor closed, a
# variable set, a thread left running) fails here instead of passing unseen.
echo "== unit and concurrency programs, each as one process =="
for program in ostrel_tests ostrel_concurrency_tests; do
  (cd build/asan/tests && "./$program" --gtest_brief=1 </dev/null)
done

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
