#!/bin/sh
# The page-source cache on a generated 50 MB page (Chinese and ASCII lines, CR LF, about 10^6
# lines) beside `wc -l` and `cp` of the same file. Run from the repository root after a build.
#   goals: line_offset p50 < 50 us, first_screen p50 < 10 ms, ratio <= 2.0
set -eu
build=${BUILD:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/page.html" <<'PY'
import random, sys
random.seed(1)
words = ["<div class=\"row\">", "中文内容", "页面源码", "ascii text", "<a href=\"/x\">链接</a>", "</div>"]
out, size = [], 0
while size < 50_000_000:
    line = " ".join(random.choice(words) for _ in range(random.randint(2, 6))) + "\r\n"
    out.append(line)
    size += len(line.encode())
open(sys.argv[1], "wb").write("".join(out).encode())
PY
sync
t0=$(date +%s%N)
wc -l "$work/page.html" >/dev/null
cp "$work/page.html" "$work/copy.html"
t1=$(date +%s%N)
# Both sides start with nothing waiting to be written back.
rm -f "$work/copy.html"
sync
peers=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
"$build/view_source_bench" "$work/page.html" "$peers"
