#!/usr/bin/env bash
# Builds the tree under a sanitizer and runs the headless tests (every test but the label gui)
# under it: `address` (ASan + UBSan, in build-asan/) or `thread` (TSan, in build-tsan/), with gcc.
# Every process of the run writes its reports into <build>/sanitizer-reports/ (the test programs
# and the children they start alike, so a report in a child whose failure a test expects is not
# lost); the script prints them and exits non-zero when there is one or a test fails.
# Suppressions (scripts/sanitize/*.supp) name third-party libraries only, never our code.
# Not part of `make test`; a full build of its own.
# Usage: scripts/sanitize.sh address|thread [CTEST_ARGS...]
#   JOBS=N (default 4) sets the build's and the tests' parallelism; CTEST_ARGS are added to ctest's
#   (e.g. -R parser_host to run a subset); TARGETS="a_test b_test" builds only those (and what they
#   need) for such a subset.
set -euo pipefail
kind="${1:-}"
case "$kind" in
  address) build_name=build-asan ;;
  thread) build_name=build-tsan ;;
  *)
    echo "usage: $0 address|thread [CTEST_ARGS...]" >&2
    exit 2
    ;;
esac
shift
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/$build_name"
jobs="${JOBS:-4}"
supp="$root/scripts/sanitize"

if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  # The front end is the fixture one: no C++ runs in the real one, and npm stays out of the run.
  # -O1 with line tables only: what the sanitizers advise, and a quicker build than -O2 -g.
  cmake -S "$root" -B "$build" -G Ninja -DKES_SANITIZE="$kind" -DKES_BUILD_UI=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_COMPILER="${CC:-gcc}" \
    -DCMAKE_CXX_COMPILER="${CXX:-g++}" "${launcher[@]}" \
    -DCMAKE_EXE_LINKER_FLAGS=-Wl,--compress-debug-sections=zlib \
    -DCMAKE_SHARED_LINKER_FLAGS=-Wl,--compress-debug-sections=zlib \
    -DCMAKE_MODULE_LINKER_FLAGS=-Wl,--compress-debug-sections=zlib
fi

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"

# Test discovery runs each test program once at build time: under the same options.
common="log_exe_name=1:print_suppressions=0"
if [ "$kind" = address ]; then
  # Freed blocks wait in the sanitizer's quarantine (256 MiB by default) and count as resident: a
  # test that bounds a process's memory (the plug-in sessions') would measure the quarantine. A
  # smaller one still catches a use soon after a free.
  export ASAN_OPTIONS="log_path=$reports/asan:$common:detect_leaks=1:halt_on_error=1:\
detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:\
strict_string_checks=1:quarantine_size_mb=32"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:$common:halt_on_error=1:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:$common"
else
  export TSAN_OPTIONS="log_path=$reports/tsan:$common:second_deadlock_stack=1:halt_on_error=0:\
history_size=4:suppressions=$supp/tsan.supp"
fi

# Checks that time the program itself (how soon a node exits) scale their limits by this: the
# sanitized program runs several times slower, TSan's the most. The plain build's limits hold as
# they are.
if [ "$kind" = address ]; then
  export KES_TEST_TIME_SCALE=2
else
  export KES_TEST_TIME_SCALE=4
fi

status=0
targets=()
for t in ${TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "$jobs" "${targets[@]}" || status=$?
if [ "$status" -eq 0 ]; then
  # Sanitized programs run several times slower: the per-test limit is raised to match.
  ctest --test-dir "$build" -LE gui -j "$jobs" --timeout 1800 --output-on-failure "$@" ||
    status=$?
fi

found=0
for f in "$reports"/*; do
  [ -s "$f" ] || continue
  found=$((found + 1))
  echo "==== sanitizer report: ${f#"$build"/}"
  cat "$f"
done
if [ "$found" -gt 0 ]; then
  echo "sanitize.sh: $found sanitizer report file(s) in ${reports#"$root"/}" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize.sh $kind: FAILED" >&2
else
  echo "sanitize.sh $kind: no report, every test passed"
fi
exit "$status"
