#!/usr/bin/env bash
# Runs libFuzzer targets for SECONDS each (default 30) under ASan + UBSan: every target, or the
# ones named after SECONDS. Each starts from its small seed corpus committed in fuzz/corpus/<target>/
# (where it has one) and keeps what it learns in build-fuzz/corpus/<target>/ (not committed).
# Crashes land in build-fuzz/crashes/. Not part of `make test`.
# Needs clang 14 with its sanitizer and libFuzzer runtimes: when clang++-14 or its libFuzzer runtime
# (a package of its own) is missing the script installs them first through
# `scripts/install-deps.sh --fuzz` (which asks for sudo).
# Memory: one allocation over 2 GiB fails where it is asked for (the sanitizer's allocator returns
# null, as the system's does for a request it cannot meet, and the library reports its own error,
# e.g. libarchive's "Couldn't allocate memory" for a 7z that asks for terabytes); libFuzzer stops the
# run only when the process really holds more than 3 GiB, or when one allocation over 3 GiB got
# through (none can). So an input that asks for too much is a failed extraction, not a crash.
# Usage: scripts/fuzz.sh [SECONDS [TARGET...]]
set -euo pipefail
seconds="${1:-30}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
# clang names a runtime it cannot find by its bare file name.
if ! command -v clang++-14 >/dev/null 2>&1 ||
  [ ! -f "$(clang++-14 -print-file-name=libclang_rt.fuzzer-$(uname -m).a)" ]; then
  "$root/scripts/install-deps.sh" --fuzz
fi
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  # No target reads the front end: the fixture one is packed, and npm stays out of the build.
  cmake -S "$root" -B "$build" -G Ninja -DKES_FUZZ=ON -DKES_BUILD_UI=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
    "${launcher[@]}"
fi
targets=(json_reader record_text url_parser base64 accelerator setting_texts command_args indicator
  parser_frames sevenz_header sevenz_aes_stream zip_entry_names zip_extract sevenz_extract
  bookmark_html bookmark_json address_bar download_names page_charset cert_der view_source_index
  link_check_url
  huddle_wire huddle_room clip_formats password_csv
  sqlite_viewer plugin_manifest memo_names bug_report_fields note_attachment_names)
if [ $# -gt 1 ]; then targets=("${@:2}"); fi
cmake --build "$build" -j "${JOBS:-4}" --target "${targets[@]/#/fuzz_}"
mkdir -p "$build/crashes"
status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  corpora=("$build/corpus/$t")
  if [ -d "$root/fuzz/corpus/$t" ]; then corpora+=("$root/fuzz/corpus/$t"); fi
  echo "== $t (${seconds}s)"
  ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=2048 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=4096 \
    -rss_limit_mb=3072 -malloc_limit_mb=3072 \
    -artifact_prefix="$build/crashes/$t-" "${corpora[@]}" || status=1
done
exit $status
